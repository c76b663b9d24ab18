"""End to end: a news reader (Python's nntplib) lists, selects and reads groups of a running tolvane.

The MainDir is prepared with group files in their stored format, the group and server lists; the history is
rebuilt from the groups at start-up. Accounts are set up through tolvanectl."""
import datetime
import nntplib
import os
import socket
import struct
import time
import unittest

from tolvane_harness import Tolvane, free_port, wait_for

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=1\n"
       "local.autostart.pop3=0\nlocal.autostart.smtp=0\nlocal.timeout.quitdelay=0\n")


# The system's own groups (notices) are in every group list; the tests look at the fixture's groups.
INTERNAL = "internal."


def ours(lines):
    return [l for l in lines if not l.startswith(INTERNAL)]


def article(number, subject, body, extra="", mid=None):
    mid = mid or "<%d.%s@fixture.invalid>" % (number, subject.replace(" ", "-"))
    head = ("X-Tolvane-Info: Score=0 Received=20240101120000\r\nPath: not-for-mail\r\nFrom: Tester <t@x.invalid>\r\n"
            "Newsgroups: de.test\r\nSubject: %s\r\nDate: Mon, 01 Jan 2024 12:00:00 +0000\r\nMessage-ID: %s\r\n%s"
            % (subject, mid, extra))
    return (head + "\r\n" + "".join(l + "\r\n" for l in body)).encode("latin-1")


def write_group(main_dir, name, articles, created, description="", low=1, high=None, gtype=None):
    """Writes "data.dat", "data.idx" and "data.ini" of a group: {number: text}."""
    d = os.path.join(main_dir, "Groups", name)
    os.makedirs(d, exist_ok=True)
    dat, idx = b"", b""
    for number in sorted(articles):
        idx += struct.pack("<ii", number, len(dat))
        dat += struct.pack("<I", len(articles[number])) + articles[number]
    with open(os.path.join(d, "data.dat"), "wb") as f:
        f.write(dat)
    with open(os.path.join(d, "data.idx"), "wb") as f:
        f.write(idx)
    high = high if high is not None else max(articles or [0])
    ini = "[Info]\r\nCreated=%s\r\nDescription=%s\r\n[Ranges]\r\nLocal.Min=%d\r\nLocal.Max=%d\r\n" % (
        created, description, low, high)
    if gtype:
        ini += "[Setup]\r\ntype=%s\r\n" % gtype
    with open(os.path.join(d, "data.ini"), "w", newline="") as f:
        f.write(ini)


TEST_ARTICLES = {n: article(n, "subject %d" % n, ["line one of %d" % n, "line two"], "Lines: 2\r\n")
                 for n in range(1, 11)}
TEST_ARTICLES[3] = article(3, "reply", ["quoted"], "References: <1.subject-1@fixture.invalid>\r\nLines: 1\r\n")
TEST_ARTICLES[5] = article(5, "dots", [".", "..x", ".hidden", "end"])  # no "Lines:": counted
TEST_ARTICLES[12] = article(12, "last one", ["bye"], "Lines: 1\r\n")


def prepare(main_dir):
    with open(os.path.join(main_dir, "Groups.hst"), "w", newline="") as f:
        f.write("de.test\r\nde.talk\r\ncomp.lang.c\r\ncomp.os.linux\r\n")
    with open(os.path.join(main_dir, "Server.hst"), "w", newline="") as f:
        f.write("news.one.invalid,nntp\r\nnews.two.invalid,119\r\n")
    write_group(main_dir, "de.test", TEST_ARTICLES, "19990101000000", "German test group")
    write_group(main_dir, "de.talk", {1: article(1, "talk", ["hi"], mid="<talk@x.invalid>")}, "19990101000000",
                "Talk")
    write_group(main_dir, "comp.lang.c", {}, "20240601000000", "The C language", gtype="m")
    # No description of its own: the one of the servers' group lists is shown.
    write_group(main_dir, "comp.os.linux", {}, "20240601000000", "")
    os.makedirs(os.path.join(main_dir, "Server"), exist_ok=True)
    with open(os.path.join(main_dir, "Server", "alldescs.txt"), "w", newline="") as f:
        f.write("comp.os.linux\tLinux\r\nde.talk\tnot this one\r\n")


class NntpReadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.t = Tolvane(INI % (cls.port, free_port(), free_port()), setup=prepare)
        cls.t.start()
        if not cls.t.wait_log("Local NNTP-server started."):
            raise RuntimeError("NNTP server did not start: " + cls.t.log())
        for args in (("add", "reader"), ("passwd", "reader", "pw"), ("set", "reader", "NewsRead", "!de\\.test .*"),
                     ("add", "reader2"), ("passwd", "reader2", "pw2"),
                     ("set", "reader2", "NewsRead", "de\\..* !de\\.test")):
            cls.t.ctl("account", *args)

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        cls.t.__exit__(None, None, None)

    def connect(self, user="admin", password="any", **kw):
        return nntplib.NNTP("127.0.0.1", self.port, user=user, password=password, timeout=20, **kw)

    def test_lists(self):
        with self.connect(readermode=True) as s:
            groups = {g.group: g for g in s.list()[1] if not g.group.startswith(INTERNAL)}
            self.assertEqual(sorted(groups), ["comp.lang.c", "comp.os.linux", "de.talk", "de.test"])
            self.assertEqual((groups["de.test"].last, groups["de.test"].first, groups["de.test"].flag),
                             ("12", "1", "y"))
            self.assertEqual(groups["comp.lang.c"].flag, "m")
            self.assertEqual(sorted(g.group for g in s.list("comp.*")[1]), ["comp.lang.c", "comp.os.linux"])
            self.assertEqual(s.descriptions("de.*")[1], {"de.test": "German test group", "de.talk": "Talk"})
            resp, lines = s._longcmdstring("LIST NEWSGROUPS")
            self.assertTrue(resp.startswith("215"))
            self.assertEqual(len(ours(lines)), 4)
            self.assertIn("comp.lang.c\tThe C language", lines)
            resp, lines = s._longcmdstring("LIST OVERVIEW.FMT")
            self.assertEqual(lines, ["Subject:", "From:", "Date:", "Message-ID:", "References:", "Bytes:", "Lines:",
                                     "Xref:full"])
            resp, lines = s._longcmdstring("LIST ACTIVE.TIMES")
            self.assertIn("comp.lang.c %d local" % int(datetime.datetime(2024, 6, 1, tzinfo=datetime.timezone.utc)
                                                       .timestamp()), lines)
            # Both date forms of NEWGROUPS; the legacy one is what nntplib sends to this server.
            self.assertEqual(sorted(ours(g.group for g in s.newgroups(datetime.date(2024, 1, 1))[1])),
                             ["comp.lang.c", "comp.os.linux"])
            self.assertEqual(len(ours(s._longcmdstring("NEWGROUPS 19981231 235959")[1])), 4)
            self.assertEqual(len(ours(s._longcmdstring("NEWGROUPS 991231 235959 GMT")[1])), 2)
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s._longcmdstring("NEWGROUPS 1231 000000")
            self.assertTrue(str(e.exception).startswith("431 Unexpected date-format"))
            self.assertIn("20", s.date()[1].strftime("%Y"))

    def test_modern_commands(self):
        with self.connect() as s:
            caps = s.getcapabilities()
            for cap in ("READER", "POST", "OVER", "HDR", "NEWNEWS"):
                self.assertIn(cap, caps)
            self.assertEqual(caps["VERSION"], ["2"])
            self.assertIn("HEADERS", caps["LIST"])
            self.assertNotIn("AUTHINFO", caps)  # logged in
            self.assertNotIn("STARTTLS", caps)  # no certificate
            self.assertEqual(s.description("comp.os.linux"), "Linux")
            self.assertEqual(s.description("de.talk"), "Talk")  # the group's own first
            self.assertEqual(s.descriptions("*,!de.*,!comp.lang.*")[1], {"comp.os.linux": "Linux"})
            s.group("de.test")
            resp, over = s.over("<3.reply@fixture.invalid>")
            self.assertEqual(over[0][0], 0)
            self.assertEqual(over[0][1]["subject"], "reply")
            resp, over = s.over((2, 3))
            self.assertEqual([n for n, _ in over], [2, 3])
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s.over((11, 11))
            self.assertEqual(str(e.exception), "423 No articles in that range")
            resp, lines = s._longcmdstring("HDR Subject <3.reply@fixture.invalid>")
            self.assertEqual(lines, ["0 reply"])
            ids = s.newnews("de.*", datetime.datetime(2023, 12, 31, tzinfo=datetime.timezone.utc))[1]
            self.assertEqual(len(ids), 12)  # received 2024-01-01
            self.assertEqual(s.newnews("de.*", datetime.datetime(2024, 2, 1, tzinfo=datetime.timezone.utc))[1], [])
        with self.connect(user=None) as s:
            self.assertIn("AUTHINFO", s.getcapabilities())

    def test_group_and_overview(self):
        with self.connect() as s:
            resp, count, first, last, name = s.group("de.test")
            self.assertEqual((count, first, last, name), (12, 1, 12, "de.test"))
            resp, over = s.over((10, None))  # "XOVER 10-": 11 is missing
            self.assertEqual([n for n, _ in over], [10, 12])
            resp, over = s.over((1, 12))
            fields = dict(over)
            self.assertEqual(len(over), 11)
            self.assertEqual(fields[3]["references"], "<1.subject-1@fixture.invalid>")
            self.assertEqual(fields[3]["subject"], "reply")
            self.assertEqual(fields[12][":bytes"], str(len(TEST_ARTICLES[12])))
            self.assertEqual(fields[12][":lines"], "1")
            self.assertEqual(fields[5][":lines"], "4")
            self.assertEqual(fields[5]["message-id"], "<5.dots@fixture.invalid>")
            resp, lines = s._longcmdstring("LISTGROUP de.test")
            self.assertEqual(lines, [str(n) for n in list(range(1, 11)) + [12]])
            resp, hdrs = s.xhdr("subject", "2-3")
            self.assertEqual(hdrs, [("2", "subject 2"), ("3", "reply")])
            resp, hdrs = s.xhdr("references", "2-3")
            self.assertEqual(hdrs, [("2", "(none)"), ("3", "<1.subject-1@fixture.invalid>")])
            resp, lines = s._longcmdstring("XPAT Subject 1- *ubject* *one")
            self.assertEqual(lines, ["%d subject %d" % (n, n) for n in (1, 2, 4, 6, 7, 8, 9, 10)] + ["12 last one"])
            resp, lines = s._longcmdstring("XPAT Subject - r*")
            self.assertEqual(lines, ["3 reply"])
            with self.assertRaises(nntplib.NNTPPermanentError) as e:
                s._longcmdstring("XPAT Subject <3.reply@fixture.invalid> *")
            self.assertTrue(str(e.exception).startswith("501"))

    def test_articles(self):
        with self.connect() as s:
            s.group("de.test")
            resp, info = s.article(5)
            self.assertEqual(info.number, 5)
            self.assertEqual(info.message_id, "<5.dots@fixture.invalid>")
            self.assertEqual(info.lines[-4:], [b".", b"..x", b".hidden", b"end"])
            self.assertEqual(b"\r\n".join(info.lines) + b"\r\n", TEST_ARTICLES[5])
            resp, info = s.head("<3.reply@fixture.invalid>")
            self.assertTrue(resp.startswith("221 3 <3.reply@fixture.invalid> head"))
            self.assertIn(b"Subject: reply", info.lines)
            self.assertNotIn(b"quoted", info.lines)
            resp, info = s.body(12)
            self.assertEqual(info.lines, [b"bye"])
            resp, number, mid = s.stat()
            self.assertEqual((number, mid), (12, "<12.last-one@fixture.invalid>"))
            resp, number, mid = s.last()
            self.assertEqual(number, 10)  # 11 is missing
            resp, number, mid = s.next()
            self.assertEqual(number, 12)
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s.next()
            self.assertTrue(str(e.exception).startswith("422"))
            # Raw: a body line "." is sent as ".." and the reply still ends with one ".".
            s._putcmd("BODY 5")
            self.assertEqual(s._getline(), b"222 5 <5.dots@fixture.invalid> body")
            self.assertEqual([s._getline() for _ in range(5)], [b"..", b"...x", b"..hidden", b"end", b"."])
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s.article(11)
            self.assertTrue(str(e.exception).startswith("423"))

    def test_login_and_rights(self):
        with self.connect(user=None) as s:
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s.group("de.test")
            self.assertTrue(str(e.exception).startswith("480"))
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s._shortcmd("AUTHINFO PASS x")
            self.assertEqual(str(e.exception), "482 Authentication rejected")
            self.assertEqual(s._shortcmd("AUTHINFO USER reader"), "381 More authentication information required")
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s._shortcmd("AUTHINFO PASS wrong")
            self.assertEqual(str(e.exception), "481 Authentication failed")
        with self.connect("reader", "pw") as s:  # "!de\.test .*": the exclusion comes first
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s.group("de.test")
            self.assertTrue(str(e.exception).startswith("411"))
            self.assertEqual(s.group("de.talk")[4], "de.talk")
            self.assertNotIn("de.test", [g.group for g in s.list()[1]])
            self.assertIn("de.talk", [g.group for g in s.list()[1]])
            # The history finds the article, but its group is not readable for this account.
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                s.stat("<3.reply@fixture.invalid>")
            self.assertEqual(str(e.exception), "430 no such article found (group)")
        with self.connect("reader2", "pw2") as s:  # "de\..* !de\.test": the first pattern lets it in
            self.assertEqual(s.group("de.test")[1], 12)

    def test_status_and_control(self):
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "1").stdout.strip(), "1")
        with self.connect() as s:
            s.group("de.talk")
            self.assertEqual(self.t.ctl("call", "ControlGetStatus", "2", "1").stdout.strip(), "1")
        wait_for(lambda: self.t.ctl("call", "ControlGetStatus", "2", "1").stdout.strip() == "0", timeout=10)
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "2", "1").stdout.strip(), "0")
        self.assertEqual(self.t.message(3, 1), 0)  # already running: nothing changes
        self.assertEqual(self.t.message(3, 0), 0)
        self.assertIn("Local NNTP-server stopped.", self.t.log())
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "1").stdout.strip(), "0")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        self.assertEqual(self.t.message(3, 1), 0)
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "1").stdout.strip(), "1")
        with self.connect() as s:
            self.assertEqual(s.group("de.talk")[1], 1)


class LastClientReadTest(unittest.TestCase):
    def test_group_records_the_read_time_without_writing_at_once(self):
        """GROUP records when a reader last selected the group (local time); LISTGROUP does not. The time is
        kept in memory and reaches "data.ini" when the server ends."""
        port = free_port()
        with Tolvane(INI % (port, free_port(), free_port()), setup=prepare) as t:
            t.start()
            self.assertTrue(t.wait_log("Local NNTP-server started."))
            ini = t.path("Groups", "comp.os.linux", "data.ini")
            with open(ini, "rb") as f:
                before = f.read()
            with nntplib.NNTP("127.0.0.1", port, user="admin", password="any", timeout=20) as s:
                s._longcmdstring("LISTGROUP comp.os.linux")
                s.group("comp.os.linux")
                s.group("de.talk")  # comp.os.linux is closed again
            with open(ini, "rb") as f:
                self.assertEqual(f.read(), before)
            t.stop()
            with open(ini, newline="") as f:
                stamps = [l[len("LastClientRead="):] for l in f.read().split("\r\n") if l.startswith("LastClientRead=")]
            self.assertEqual(len(stamps), 1)
            read = datetime.datetime.strptime(stamps[0], "%Y%m%d%H%M%S")
            self.assertLess(abs((datetime.datetime.now() - read).total_seconds()), 120)


class NntpDefaultAndGetMidsTest(unittest.TestCase):
    def test_nntpdefault_and_getmids(self):
        port = free_port()
        with Tolvane(INI % (port, free_port(), free_port()), setup=prepare) as t:
            t.start()
            self.assertTrue(t.wait_log("Local NNTP-server started."))
            for args in (("add", "nntpdefault"), ("passwd", "nntpdefault", ""),
                         ("set", "nntpdefault", "NewsRead", "^comp\\.")):
                t.ctl("account", *args)
            with nntplib.NNTP("127.0.0.1", port, timeout=20) as s:
                self.assertEqual(s.group("comp.lang.c")[4], "comp.lang.c")
                with self.assertRaises(nntplib.NNTPTemporaryError):
                    s.group("de.test")
                # A Message-ID the store never saw: queued once per server, however often it is asked for.
                for _ in range(3):
                    with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                        s.article("<wanted@elsewhere.invalid>")
                    self.assertEqual(str(e.exception),
                                     "430 Missing article will be searched on all servers on next pull")
            with nntplib.NNTP("127.0.0.1", port, timeout=20) as s:
                with self.assertRaises(nntplib.NNTPTemporaryError):
                    s.head("<wanted@elsewhere.invalid>")
            for server in ("news.one.invalid", "news.two.invalid"):
                with open(t.path("Server", server, "getmids.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"<wanted@elsewhere.invalid>\r\n")
            # Shut-down with a reader still connected: the connection is closed and the process ends cleanly.
            reader = socket.create_connection(("127.0.0.1", port), timeout=20)
            self.assertTrue(reader.recv(1024).startswith(b"200 "))
            t.stop()
            self.assertEqual(t.proc.returncode, 0)
            self.assertEqual(reader.recv(1024), b"")
            reader.close()
            log = t.log()
            self.assertIn("Local NNTP-server stopped.", log)
            self.assertIn("END", log.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
