"""End to end: news transfer of a running tolvane driven through the control socket, against a private INN2.

Postings made through the local NNTP server (Python's nntplib) reach INN through ControlRunNewsPost; pulls
through ControlRunNewsPull and the NewsJobs* methods fill the groups; ControlWaitIdle returns when the work is
done; a pattern that does not compile is an error answer and the process goes on; "stop all tasks" (control
message 8) during a long pull ends it with the low mark at what was stored, and the next pull completes it."""
import json
import nntplib
import os
import time
import unittest

import inn_peer
from tolvane_harness import Tolvane, free_port, wait_for

OK, WHY = inn_peer.available()
GROUPS = ["jobs.a", "jobs.b", "jobs.big"]
BIG = 8000


def call(t, method, *args, check=True):
    r = t.ctl("call", method, *[str(a) for a in args], check=check)
    return json.loads(r.stdout) if r.returncode == 0 else r


def seed(inn, group, first, count):
    arts = []
    for i in range(first, first + count):
        mid = "<%d.%s@upstream.invalid>" % (i, group)
        arts.append((mid, inn_peer.make_article(group, mid, subject="%s %d" % (group, i))))
    return inn.seed(arts)


@unittest.skipUnless(OK, WHY)
class NewsJobsAgainstInn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inn = inn_peer.InnPeer(GROUPS).setup().start()
        assert seed(cls.inn, "jobs.a", 1, 30) == 30
        assert seed(cls.inn, "jobs.b", 1, 10) == 10
        assert seed(cls.inn, "jobs.big", 1, BIG) == BIG
        for g, n in (("jobs.a", 30), ("jobs.b", 10), ("jobs.big", BIG)):
            assert cls.inn.wait_count(g, n) >= n, g

    @classmethod
    def tearDownClass(cls):
        cls.inn.__exit__(None, None, None)

    def tolvane(self, groups, pipeline=8):
        port = free_port()
        ini = ("[Setup]\nlocal.port.nntp=%d\nlocal.autostart.nntp=1\nlocal.autostart.pop3=0\n"
               "local.autostart.smtp=0\nlocal.timeout.quitdelay=0\npull.limit.first=0\npull.limit=0\n"
               "pull.pipeline=%d\nFQDN=client.example\n" % (port, pipeline))

        def prepare(d):
            for name, text in (("Server.hst", "127.0.0.1,%d\r\n" % self.inn.port),
                               ("Groups.hst", "".join(g + "\r\n" for g in groups)),
                               ("Pulls.hst", "".join(g + ",127.0.0.1\r\n" for g in groups))):
                with open(os.path.join(d, name), "w", newline="") as f:
                    f.write(text)

        t = Tolvane(ini, setup=prepare)
        self.addCleanup(t.__exit__, None, None, None)
        t.start()
        t.nntp_port = port
        return t

    def reader(self, t):
        r = nntplib.NNTP("127.0.0.1", t.nntp_port, user="admin", password="x", timeout=30)
        self.addCleanup(r.quit)
        return r

    def low_mark(self, t, group):
        try:
            with open(t.path("Groups", group, "data.ini")) as f:
                for line in f:
                    if line.startswith("127.0.0.1.Min="):
                        return int(line.split("=", 1)[1])
        except FileNotFoundError:
            pass
        return None

    def test_post_pull_and_wait_idle(self):
        t = self.tolvane(["jobs.a", "jobs.b"])
        posting = ("From: poster@client.example\r\nSubject: through tolvane\r\nNewsgroups: jobs.b\r\n"
                   "Message-ID: <e2e.1@client.example>\r\n\r\nposted through the local server\r\n")
        self.reader(t).post(posting.encode("latin-1"))
        self.assertEqual(len([n for n in os.listdir(t.path("Groups", "News.Out")) if n.endswith(".msg")]), 1)
        self.assertEqual(call(t, "ControlRunNewsPost", ""), 1)
        self.assertIs(call(t, "ControlWaitIdle", 0), True)
        self.assertEqual([n for n in os.listdir(t.path("Groups", "News.Out")) if n.endswith(".msg")], [])
        self.assertTrue(wait_for(lambda: self.inn.reader_command("STAT <e2e.1@client.example>")[0]
                                 .startswith("223"), 20))
        self.assertIn("Posting OK: 240", t.log())

        self.assertEqual(call(t, "ControlRunNewsPull", ""), 1)
        self.assertIs(call(t, "ControlWaitIdle", 30000), True)
        r = self.reader(t)
        self.assertEqual(r.group("jobs.a")[1], 30)
        self.assertGreaterEqual(r.group("jobs.b")[1], 10)
        self.assertGreaterEqual(call(t, "ControlGetStatus", 3, 2), 40)
        self.assertEqual(self.low_mark(t, "jobs.a"), 30)

        # The job methods: two pulls queued, one thread; a bad pattern is an error answer only.
        self.assertEqual(seed(self.inn, "jobs.a", 31, 5), 5)
        self.inn.wait_count("jobs.a", 35)
        self.assertEqual(call(t, "NewsJobsClear"), 0)
        self.assertEqual(call(t, "NewsJobsPull", "127.0.0.1", "^jobs\\.a$"), 1)
        self.assertEqual(call(t, "NewsJobsPullDef", "127.0.0.1,%d" % self.inn.port), 2)
        bad = call(t, "NewsJobsPull", "127.0.0.1", "(", check=False)
        self.assertNotEqual(bad.returncode, 0)
        self.assertEqual(call(t, "NewsJobsStart", ""), 1)
        self.assertIs(call(t, "ControlWaitIdle", 30000), True)
        self.assertEqual(self.reader(t).group("jobs.a")[1], 35)
        self.assertEqual(call(t, "NewsJobsPostDef", ""), 0)
        self.assertIn("{newsjobs 127.0.0.1} End", t.log())

    def test_stop_all_tasks_during_a_long_pull_keeps_the_marks(self):
        t = self.tolvane(["jobs.big"], pipeline=1)
        self.assertEqual(call(t, "ControlRunNewsPull", ""), 1)
        data = t.path("Groups", "jobs.big", "data.dat")
        self.assertTrue(wait_for(lambda: os.path.exists(data) and os.path.getsize(data) > 50000, 60))
        self.assertEqual(t.message(8), 0)
        # The idle wait itself ends at the stop request: poll until the pull has ended.
        self.assertTrue(wait_for(lambda: call(t, "ControlIsIdle") is True, 30))
        stored = self.reader(t).group("jobs.big")[1]
        mark = self.low_mark(t, "jobs.big")
        self.assertLess(stored, BIG)
        self.assertEqual(mark, stored)  # the low mark is the last article stored
        self.assertEqual(call(t, "ControlRunNewsPull", ""), 1)
        self.assertIs(call(t, "ControlWaitIdle", 60000), True)
        r = self.reader(t)
        self.assertEqual(r.group("jobs.big")[1], BIG)
        self.assertEqual(self.low_mark(t, "jobs.big"), BIG)


if __name__ == "__main__":
    unittest.main()
