"""End to end: a news reader (Python's nntplib) posts through a running tolvane.

Groups: "pulled.a" is pulled from a remote server (postings for it wait in the news outbox), "local.l" and
"local.m" exist only here (postings are stored at once). The outbox files and the stored group files are
checked byte for byte; local cancels and the notice they file are checked through the reader."""
import nntplib
import os
import re
import struct
import unittest

from tolvane_harness import Tolvane, free_port, wait_for

FQDN = "news.tolvane.example"
INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=1\n"
       "local.autostart.pop3=0\nlocal.autostart.smtp=0\nlocal.timeout.quitdelay=0\n"
       "internalgroup.cancelnotify=internal.cancels\nFQDN=" + FQDN + "\ngenerate.MID=1\nlocal.limit.textsize.nntp=20000\n"
       "[Actions]\nnews.out.exec=cp\nnews.out.pars=%%1 \"%s\"\n")


def prepare(main_dir):
    for name, text in (("Groups.hst", "local.l\r\nlocal.m\r\npulled.a\r\n"),
                       ("Server.hst", "news.up.invalid\r\n"),
                       ("Pulls.hst", "pulled.a,news.up.invalid\r\n")):
        with open(os.path.join(main_dir, name), "w", newline="") as f:
            f.write(text)


def posting(newsgroups, mid=None, subject="hello", sender="Poster <poster@client.example>", extra="",
            body=("first line", ".starts with a dot", "", "last")):
    head = "From: %s\r\nSubject: %s\r\nNewsgroups: %s\r\n" % (sender, subject, newsgroups)
    if mid:
        head += "Message-ID: %s\r\n" % mid
    return (head + extra + "\r\n" + "".join(l + "\r\n" for l in body)).encode("latin-1")


def stored_articles(main_dir, group):
    """The texts in a group's data file, in file order (records of a 32-bit length and the text)."""
    path = os.path.join(main_dir, "Groups", group, "data.dat")
    out = []
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


class NntpPostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.t = Tolvane("", setup=prepare)
        cls.action_copy = cls.t.path("action-copy.txt")
        with open(cls.t.path("Tolvane.ini"), "w", newline="") as f:
            f.write((INI % (cls.port, free_port(), free_port(), cls.action_copy)).replace("\n", "\r\n"))
        cls.t.start()
        if not cls.t.wait_log("Local NNTP-server started."):
            raise RuntimeError("NNTP server did not start: " + cls.t.log())
        cls.t.ctl("account", "add", "reader")
        cls.t.ctl("account", "passwd", "reader", "pw")
        cls.t.ctl("account", "set", "reader", "NewsRead", ".*")
        cls.t.ctl("account", "set", "reader", "NewsPost", "local\\.l")

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        cls.t.__exit__(None, None, None)

    def connect(self, user="admin", password="any"):
        return nntplib.NNTP("127.0.0.1", self.port, user=user, password=password, timeout=20)

    def read_action_copy(self):
        try:
            with open(self.action_copy, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def outbox(self):
        d = self.t.path("Groups", "News.Out")
        return sorted(n for n in os.listdir(d) if n.endswith(".msg"))

    def read_outbox(self, name):
        with open(self.t.path("Groups", "News.Out", name), "rb") as f:
            return f.read()

    def post_fails(self, s, data):
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            s.post(data)
        return str(e.exception)

    def test_1_pulled_and_local_group(self):
        before = self.outbox()
        mid = "<both.1@client.example>"
        data = posting("pulled.a,local.l", mid, body=("first line", ".starts with a dot", "", "last"))
        with self.connect() as s:
            self.assertEqual(s.post(data), "240 article posted ok " + mid)
            new = [n for n in self.outbox() if n not in before]
            self.assertEqual(len(new), 1)
            out = self.read_outbox(new[0])
            # The posting as sent, with our posting agent in front.
            m = re.match(rb"X-Posting-Agent: (Tolvane/[0-9.]+)\r\n", out)
            self.assertTrue(m, out)
            self.assertEqual(out, m.group(0) + data)
            # The action got the file's full name. The action's cp creates the copy before it writes it: wait
            # for the whole text, not for the name.
            wait_for(lambda: self.read_action_copy() == out, 10)
            self.assertEqual(self.read_action_copy(), out)
            # The outbox count of the status query follows.
            self.assertTrue(wait_for(lambda: self.t.ctl("call", "ControlGetStatus", "3", "5").stdout.strip() ==
                                     str(len(self.outbox())), 10))

            # The local copy, byte for byte except the date the server added.
            stored = stored_articles(self.t.main_dir, "local.l")
            mine = [a for a in stored if mid.encode() in a]
            self.assertEqual(len(mine), 1)
            want = (rb"Xref: news\.tolvane\.example local\.l:(\d+)\r\nPath: news\.tolvane\.example!not-for-mail\r\n"
                    rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d ([+-]\d{4}|GMT)\r\n"
                    rb"Lines: 4\r\n" + re.escape(out))
            self.assertTrue(re.fullmatch(want, mine[0]), mine[0])
            self.assertEqual(stored_articles(self.t.main_dir, "pulled.a") if os.path.exists(
                self.t.path("Groups", "pulled.a", "data.dat")) else [], [])

            # Read back through the reader, by Message-ID and by number.
            resp, info = s.article(mid)
            self.assertTrue(resp.startswith("220 "))
            lines = [l.decode("latin-1") for l in info.lines]
            self.assertTrue(re.fullmatch(r"Xref: news\.tolvane\.example local\.l:\d+", lines[0]), lines[0])
            self.assertIn("Message-ID: " + mid, lines)
            self.assertEqual(lines[-4:], ["first line", ".starts with a dot", "", "last"])
            resp, count, first, last, name = s.group("local.l")
            self.assertEqual(s.article(last)[1].message_id, mid)

    def test_2_local_posting_gets_the_recommended_message_id(self):
        with self.connect() as s:
            resp = s._shortcmd("POST")
            self.assertTrue(resp.startswith("340 OK, recommended ID <"), resp)
            offered = resp[len("340 OK, recommended ID "):]
            self.assertTrue(offered.endswith("@" + FQDN + ">"), offered)
            for line in posting("local.m").split(b"\r\n")[:-1]:
                s._putline(b"." + line if line.startswith(b".") else line)
            s._putline(b".")
            self.assertEqual(s._getresp(), "240 article posted local")
            resp, info = s.article(offered)
            lines = [l.decode("latin-1") for l in info.lines]
            self.assertTrue(re.fullmatch(r"Xref: news\.tolvane\.example local\.m:\d+", lines[0]), lines[0])
            self.assertIn("Message-ID: " + offered, lines)
            self.assertIn("Lines: 4", lines)
            self.assertTrue(any(l.startswith("Date: ") for l in lines))
            self.assertIn("Path: " + FQDN + "!not-for-mail", lines)
            # A plain post() afterwards gets a fresh Message-ID, not the used one.
            self.assertEqual(s.post(posting("local.m", subject="second")), "240 article posted local")
            resp, count, first, last, name = s.group("local.m")
            self.assertNotEqual(s.article(last)[1].message_id, offered)

    def test_3_failures_each_get_their_reply_and_write_nothing(self):
        with self.connect() as s:
            s.post(posting("local.l", "<known.3@client.example>"))
            outbox = self.outbox()
            local = len(stored_articles(self.t.main_dir, "local.l"))
            rows = [
                (b"From: a@b.example\r\nSubject: s\r\nNewsgroups: local.l\r\n",
                 "441 posting failed (missing header/body-separator)"),
                (b"Subject: s\r\nNewsgroups: local.l\r\n\r\nx\r\n",
                 "441 posting failed (missing From|Subject|Newsgroups)"),
                (b"From: a@b.example\r\nNewsgroups: local.l\r\n\r\nx\r\n",
                 "441 posting failed (missing From|Subject|Newsgroups)"),
                (b"From: a@b.example\r\nSubject: s\r\n\r\nx\r\n",
                 "441 posting failed (missing From|Subject|Newsgroups)"),
                (posting("local.l", sender="nobody"), "441 posting failed (invalid From)"),
                (posting("local.l", extra="Date: 32 Foo 2020 99:00:00 GMT\r\n"), "441 posting failed (invalid Date)"),
                (posting("local.l,bad..group"), '441 posting failed (invalid newsgroup "bad..group")'),
                (posting("local.l,not.here"), "441 posting failed (unknown newsgroup not.here)"),
                (posting("local.l,local.m,pulled.a,local.l,local.m,pulled.a"),
                 "441 posting failed (crossposted to more than 5 groups)"),
                (posting("local.l", "<known.3@client.example>"), "441 posting failed (Message-ID already in history)"),
                (posting("local.l", extra="Path: x.example!" + FQDN.upper() + "!y\r\n"),
                 '441 posting failed (invalid "Path:")'),
                (posting("local.l", extra="Control: cancel <never.seen@client.example>\r\n"),
                 "441 local-cancel failed (MID not found)"),
            ]
            for data, want in rows:
                with self.subTest(want=want):
                    self.assertEqual(self.post_fails(s, data), want)
            self.assertEqual(self.outbox(), outbox)
            self.assertEqual(len(stored_articles(self.t.main_dir, "local.l")), local)
            self.assertTrue(s.date()[0].startswith("111"))
            # Six groups with a single "Followup-To:" are accepted.
            reply = s.post(posting("local.l,local.m,pulled.a,local.l,local.m,pulled.a",
                                   extra="Followup-To: local.l\r\n"))
            self.assertTrue(reply.startswith("240 article posted ok <"), reply)
            self.assertTrue(self.t.wait_log("Was this mega-crossposting REALLY necessary?! :-("))
        # A reader without the right to post there.
        with self.connect("reader", "pw") as s:
            self.assertEqual(self.post_fails(s, posting("local.m")),
                             "440 posting failed (no permission to post to local.m)")
            self.assertTrue(s.post(posting("local.l")).startswith("240 "))

    def test_4_oversized_posting(self):
        s = self.connect()
        try:
            reply = self.post_fails(s, posting("local.l", body=["x" * 900] * 30))
            self.assertEqual(reply, "441 posting failed (textsize-limit exceeded)")
        finally:
            try:
                s.sock.close()
            except OSError:
                pass
        with self.connect() as s2:  # the server goes on
            self.assertTrue(s2.date()[0].startswith("111"))

    def test_5_local_cancels(self):
        mid = "<victim.5@client.example>"
        with self.connect() as s:
            self.assertEqual(s.post(posting("local.l,local.m", mid, subject="to cancel")), "240 article posted local")
            xref = [l.decode() for l in s.article(mid)[1].lines if l.startswith(b"Xref: ")][0]
            numbers = dict(item.split(":") for item in xref.split()[2:])
            self.assertEqual(sorted(numbers), ["local.l", "local.m"])

            cancel = lambda sender: posting("local.l", subject="cmsg cancel " + mid, sender=sender,
                                            extra="Control: cancel %s\r\n" % mid, body=("cancel",))
            self.assertEqual(self.post_fails(s, cancel("Somebody <other@client.example>")),
                             "441 local-cancel failed (From-mismatch)")
            self.assertTrue(s.article(mid)[0].startswith("220"))

            self.assertEqual(s.post(cancel("Poster <poster@client.example>")), "240 local article cancelled")
            for group, number in numbers.items():
                s.group(group)
                with self.assertRaises(nntplib.NNTPTemporaryError):
                    s.article(int(number))
            # The notice in the cancel-notice group.
            found = None
            resp, count, first, last, name = s.group("internal.cancels")
            for n in range(first, last + 1):
                try:
                    text = b"\r\n".join(s.article(n)[1].lines).decode("latin-1")
                except nntplib.NNTPTemporaryError:
                    continue
                if "Note: Message %s was cancelled." % mid in text:
                    found = text
            self.assertIsNotNone(found)
            self.assertIn("Subject: [Tolvane] Cancel", found)
            self.assertIn("\r\nHeaders of cancelled-message:\r\n\r\n> Xref: " + xref[len("Xref: "):], found)
            self.assertIn("\r\n: Control: cancel " + mid, found)


if __name__ == "__main__":
    unittest.main()
