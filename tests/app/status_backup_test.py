"""End to end: `tolvanectl status` and `tolvanectl outbox` during a pull that an upstream holds in the middle of
a group, and `tolvanectl backup` taken at that moment: the archive, unpacked into a new data directory, starts
as a store whose every article is known to the history and whose every history entry names a stored article."""
import os
import shutil
import smtplib
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "src", "automation"))
import tolvane_control  # noqa: E402
from nntp_pull_faults_test import GROUP, FakeUpstream, article, mid  # noqa: E402
from tolvane_harness import Tolvane, free_port, wait_for  # noqa: E402

COUNT, HELD_AT = 10, 6  # the upstream holds the pull at this article until the test lets it go on

INI = ("[Setup]\r\nlocal.port.nntp=%d\r\nlocal.port.pop3=%d\r\nlocal.port.smtp=%d\r\nlocal.autostart.pop3=0\r\n"
       "local.timeout.quitdelay=0\r\npull.pipeline=1\r\npull.limit.first=%d\r\nremote.timeout.command=60\r\n")


class StatusBackupTest(unittest.TestCase):
    def test_status_outbox_and_backup_during_a_pull(self):
        gate = threading.Event()

        def hold(n):
            if n == HELD_AT:
                gate.wait(60)
            return None

        up = FakeUpstream({n: article(n) for n in range(1, COUNT + 1)}, article=hold)
        self.addCleanup(up.stop)
        self.addCleanup(gate.set)
        smtp = free_port()

        def fixture(d):
            for name, text in (("Server.hst", "127.0.0.1,%d\r\n" % up.port), ("Groups.hst", GROUP + "\r\n"),
                               ("Pulls.hst", "%s,127.0.0.1\r\n" % GROUP)):
                with open(os.path.join(d, name), "w", newline="") as f:
                    f.write(text)

        t = Tolvane(INI % (free_port(), free_port(), smtp, COUNT), setup=fixture)
        archive = os.path.join(tempfile.mkdtemp(prefix="tolvane-backup-"), "backup.tar")
        self.addCleanup(shutil.rmtree, os.path.dirname(archive), True)
        with t:
            t.start()
            self.assertTrue(t.wait_log("Local SMTP-server started."), t.log())
            with smtplib.SMTP("127.0.0.1", smtp, timeout=20) as s:
                s.sendmail("me@example.org", ["friend@example.org", "other@example.net"],
                           b"Subject: queued\r\nFrom: me@example.org\r\n\r\nwaits\r\n")

            t.ctl("call", "ControlRunNewsPull", "")
            progress = "%s: %d of %d" % (GROUP, HELD_AT - 1, COUNT)
            self.assertTrue(wait_for(lambda: progress in t.ctl("status").stdout, 30), t.ctl("status").stdout)
            status = t.ctl("status").stdout
            self.assertRegex(status, r"NNTP\s+port \d+\s+running")
            self.assertRegex(status, r"POP3\s+port \d+\s+stopped")
            self.assertIn("{newsjobs 127.0.0.1", status)
            self.assertTrue(wait_for(lambda: "Outbox: 0 news, 1 mail" in t.ctl("status").stdout))

            outbox = t.ctl("outbox").stdout
            self.assertRegex(outbox, r"\.msg  to: <friend@example\.org>, <other@example\.net>  attempts: 0")

            r = t.ctl("backup", archive)
            self.assertIn("bytes", r.stdout)
            gate.set()
            t.ctl("call", "ControlWaitIdle", "0")
            self.assertTrue(wait_for(lambda: "%s: %d of %d" % (GROUP, COUNT, COUNT) not in t.ctl("status").stdout))
            t.stop()
            with tarfile.open(archive) as tar:
                names = tar.getnames()
            self.assertIn("Groups/Hist.jnl", names)
            self.assertNotIn("tolvane.sock", names)
            self.assertIn("Groups/%s/data.idx" % GROUP, names)

        restored = tempfile.mkdtemp(prefix="tolvane-restored-")
        self.addCleanup(shutil.rmtree, restored, True)
        # The restore the README gives: unpack into an empty data directory.
        subprocess.run(["tar", "-xf", archive, "-C", restored], check=True, timeout=60)
        with Tolvane(main_dir=restored) as r:
            r.start()
            # Every stored article is in the history under its own group and number, and every Message-ID the
            # history knows names a stored article: exactly those fetched before the upstream held the pull.
            with tolvane_control.connect(main_dir=restored) as c:  # handles belong to one connection
                h = c.NewsGrpOpen(GROUP)
                stored = {}
                for n in range(c.NewsArtNoMin(h), c.NewsArtNoMax(h) + 1):
                    for line in c.NewsArtText(h, n).splitlines():
                        if line.lower().startswith("message-id:"):
                            stored[line.split(":", 1)[1].strip()] = n
                self.assertEqual(sorted(stored), sorted(mid(n) for n in range(1, HELD_AT)))
                for n in range(1, COUNT + 1):
                    found = c.NewsLocateMID2(mid(n), "", 0)
                    if mid(n) in stored:
                        self.assertEqual((found["Result"], found["Groupname"], found["ArtNo"]),
                                         (True, GROUP, stored[mid(n)]))
                    else:
                        self.assertFalse(found["Result"], mid(n))


if __name__ == "__main__":
    unittest.main()
