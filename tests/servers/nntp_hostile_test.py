"""End to end: hostile clients of the local NNTP server over a raw loopback socket.

One table of bad inputs (bare LF and NUL bytes in commands and postings, over-long lines however the writes cut
them, malformed Message-IDs, postings to a notice group, cancels across groups with different rights); after each
row the server still serves. Then the connection limit under a low descriptor limit (prlimit on the test's own
server): connections beyond the limit get "400" and are closed, the served ones go on reading and posting."""
import os
import unittest

from raw_lines import Raw
from tolvane_harness import Tolvane, free_port, wait_for

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=1\n"
       "local.autostart.pop3=0\nlocal.autostart.smtp=0\nlocal.timeout.quitdelay=0\n"
       "internalgroup.cancelnotify=internal.cancels\n%s")

READER_FROM = "Reader <reader@client.example>"


def prepare(main_dir):
    with open(os.path.join(main_dir, "Groups.hst"), "w", newline="") as f:
        f.write("local.l\r\nlocal.m\r\nlocal.h\r\n")


def posting(groups, sender="Poster <poster@client.example>", extra=b"", body=b"body line\r\n", mid=None):
    head = ("From: %s\r\nSubject: hostile\r\nNewsgroups: %s\r\n" % (sender, groups)).encode("latin-1")
    if mid:
        head += b"Message-ID: " + mid.encode("latin-1") + b"\r\n"
    return head + extra + b"\r\n" + body + b".\r\n"


class NntpHostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.t = Tolvane(INI % (cls.port, free_port(), free_port(), ""), setup=prepare)
        cls.t.start()
        if not cls.t.wait_log("Local NNTP-server started."):
            raise RuntimeError("NNTP server did not start: " + cls.t.log())
        for args in (("add", "reader"), ("passwd", "reader", "pw"), ("set", "reader", "NewsRead", "!local\\.h .*"),
                     ("set", "reader", "NewsPost", "local\\.l")):
            cls.t.ctl("account", *args)

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        cls.t.__exit__(None, None, None)

    def connect(self, user=None, password="pw"):
        c = Raw(self.port, timeout=20)
        self.assertEqual(c.line()[:4], "200 ")
        if user:
            self.assertEqual(c.cmd("AUTHINFO USER " + user), "381 More authentication information required")
            self.assertEqual(c.cmd("AUTHINFO PASS " + password), "281 Authentication accepted")
        return c

    def post(self, c, data, piece=0):
        self.assertEqual(c.cmd("POST")[:4], "340 ")
        c.send(data, piece)
        return c.line_or_none()

    def stored(self, mid):
        c = self.connect("admin", "any")
        reply = c.cmd("ARTICLE " + mid)
        lines = []
        if reply.startswith("220 "):
            while True:
                l = c.line_or_none()
                if l is None or l == ".":
                    break
                lines.append(l)
        c.close()
        return reply, "\r\n".join(lines)

    def assert_still_serving(self):
        c = self.connect()
        self.assertEqual(c.cmd("DATE")[:4], "111 ")
        c.close()

    def test_1_hostile_inputs(self):
        long_header = b"X-Long: " + b"a" * 1200 + b"\r\n"
        rows = [
            # name, user, what is sent (text: a command; bytes: a posting after POST), piece, reply, closed
            ("bare LF in a command before login", None,
             "DATE\n2026/01/01 00:00:00 {1} forged line", 0, "500 Command not implemented.", False),
            ("NUL in a command", None, "DA\0TE", 0, "111 ", False),
            ("NUL in a posting", "admin", posting("local.l", mid="<nul.1@client.example>", body=b"bo\0dy\r\n"), 0,
             "240 article posted local", False),
            ("over-long command line in pieces", None, "X" * 1200, 100, "503 Linelength-limit exceeded", True),
            ("over-long header line in one write", "admin",
             posting("local.l", mid="<long.1@client.example>", extra=long_header), 0,
             "441 posting failed (linelength-limit exceeded)", True),
            ("over-long header line in pieces", "admin",
             posting("local.l", mid="<long.2@client.example>", extra=long_header), 100,
             "441 posting failed (linelength-limit exceeded)", True),
            ("Message-ID without brackets", "admin", posting("local.l", mid="plain"), 0,
             "441 posting failed (invalid Message-ID)", False),
            ("Message-ID with a blank", "admin", posting("local.l", mid="<a b@client.example>"), 0,
             "441 posting failed (invalid Message-ID)", False),
            ("Message-ID without domain", "admin", posting("local.l", mid="<nodomain>"), 0,
             "441 posting failed (invalid Message-ID)", False),
            ("posting to a notice group", "admin", posting("internal.cancels", mid="<fake.1@client.example>"), 0,
             "440 posting failed (no permission to post to internal.cancels)", False),
        ]
        for name, user, sent, piece, reply, closed in rows:
            with self.subTest(name):
                c = self.connect(user, "any" if user == "admin" else "pw")
                if isinstance(sent, str):
                    c.send(sent.encode("latin-1") + b"\r\n", piece)
                    got = c.line_or_none()
                else:
                    got = self.post(c, sent, piece)
                self.assertTrue(got is not None and got.startswith(reply), got)
                if closed:
                    self.assertTrue(c.closed())
                else:
                    self.assertEqual(c.cmd("DATE")[:4], "111 ")
                c.close()
                self.assert_still_serving()

        # Nothing the client sent became a line of the log of its own, and the command is logged in one line.
        log = self.t.log()
        self.assertFalse([l for l in log.split("\r\n") if "forged line" in l and not l.startswith("20")])
        self.assertIn("> DATE?2026/01/01 00:00:00 {1} forged line", log)
        # The posting with a NUL kept every byte after it; the refused ones stored nothing.
        reply, text = self.stored("<nul.1@client.example>")
        self.assertTrue(reply.startswith("220 "), reply)
        self.assertTrue(text.endswith("\r\n\r\nbody"), text)
        for mid in ("<long.1@client.example>", "<long.2@client.example>", "<fake.1@client.example>"):
            self.assertEqual(self.stored(mid)[0][:4], "430 ", mid)

    def test_2_cancel_across_groups(self):
        admin = self.connect("admin", "any")
        # Articles with the reader's own address in groups the reader may not post to (local.m read only,
        # local.h not even readable), one by somebody else in the reader's group, one of its own there.
        for groups, mid, sender in (("local.l,local.m", "<x.cross@client.example>", READER_FROM),
                                    ("local.h", "<x.hidden@client.example>", READER_FROM),
                                    ("local.l", "<x.other@client.example>", "Other <other@client.example>"),
                                    ("local.l", "<x.own@client.example>", READER_FROM)):
            self.assertEqual(self.post(admin, posting(groups, sender, mid=mid)), "240 article posted local", mid)
        admin.close()

        reader = self.connect("reader")
        rows = [("<x.cross@client.example>", "441 local-cancel failed (MID not found)"),
                ("<x.hidden@client.example>", "441 local-cancel failed (MID not found)"),
                ("<x.never@client.example>", "441 local-cancel failed (MID not found)"),
                ("<x.other@client.example>", "441 local-cancel failed (From-mismatch)"),
                ("<x.own@client.example>", "240 local article cancelled")]
        for n, (mid, want) in enumerate(rows):
            with self.subTest(mid):
                cancel = posting("local.l", READER_FROM, mid="<c%d.cancel@client.example>" % n,
                                 extra=("Control: cancel %s\r\n" % mid).encode())
                self.assertEqual(self.post(reader, cancel), want)
        # The notice of the one cancel arrived in the notice group, which the reader may read.
        group = reader.cmd("GROUP internal.cancels").split()
        self.assertEqual(group[0], "211", group)
        self.assertGreaterEqual(int(group[3]), 1)
        reader.close()
        self.assertEqual(self.stored("<x.cross@client.example>")[0][:4], "220 ")
        self.assertEqual(self.stored("<x.hidden@client.example>")[0][:4], "220 ")
        self.assertEqual(self.stored("<x.own@client.example>")[0][:4], "430 ")
        self.assert_still_serving()


class NntpConnectionLimitTest(unittest.TestCase):
    def test_connections_beyond_the_limit_under_a_low_descriptor_limit(self):
        port = free_port()
        ini = INI % (port, free_port(), free_port(), "local.limit.connections.nntp=30\nlocal.limit.connections.perip=0\nlog.file.mask=FFFF\n")
        clients = []
        with Tolvane(ini, setup=prepare) as t:
            # A soft limit below the hard one: raised at start. 90 connections would not fit into 160 descriptors.
            t.start(wrapper=("prlimit", "--nofile=64:160"))
            self.assertTrue(t.wait_log("Local NNTP-server started."))
            self.assertIn("Open-files limit: 160", t.log())
            try:
                first = Raw(port, timeout=20)
                self.assertEqual(first.line()[:4], "200 ")
                self.assertEqual(first.cmd("AUTHINFO USER admin"), "381 More authentication information required")
                self.assertEqual(first.cmd("AUTHINFO PASS any"), "281 Authentication accepted")
                greetings = []
                for _ in range(89):
                    c = Raw(port, timeout=20)
                    clients.append(c)
                    greetings.append(c.line_or_none() or "")
                self.assertEqual(sum(1 for g in greetings if g.startswith("200 ")), 29)
                refused = [c for c, g in zip(clients, greetings) if g == "400 Service temporarily unavailable"]
                self.assertEqual(len(refused), 60)
                for c in refused:
                    self.assertTrue(c.closed())
                self.assertEqual(t.log().count("TSrvNNTP: 30 connections, refusing further ones"), 1)

                # The served connections go on: reading, posting, and the control socket answers.
                self.assertEqual(first.cmd("GROUP local.l")[:4], "211 ")
                self.assertEqual(first.cmd("POST")[:4], "340 ")
                first.send(posting("local.l", mid="<limit.1@client.example>"))
                self.assertEqual(first.line(), "240 article posted local")
                self.assertTrue(t.ctl("call", "ControlGetVersion").stdout.strip())

                # A place that becomes free is taken again.
                for c in clients:
                    c.close()
                clients = []
                ok = wait_for(lambda: self._greeting(port).startswith("200 "), 15)
                self.assertTrue(ok)
                first.close()
            finally:
                for c in clients:
                    c.close()

    @staticmethod
    def _greeting(port):
        c = Raw(port, timeout=20)
        try:
            return c.line_or_none() or ""
        finally:
            c.close()


if __name__ == "__main__":
    unittest.main()
