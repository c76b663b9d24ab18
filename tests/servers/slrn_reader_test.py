"""Smoke test with a real news reader: slrn, driven headless in a private tmux server, logs in automatically
("nntpdefault"), lists the subscribed group, shows its overview and reads an article with dot lines.
Skipped when slrn or tmux is not installed."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from tolvane_harness import Tolvane, free_port

import nntp_read_test as fixture

SLRN = shutil.which("slrn")
TMUX = shutil.which("tmux")


@unittest.skipUnless(SLRN and TMUX, "slrn or tmux not installed")
class SlrnReaderTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolvane-slrn-")
        self.tmux = [TMUX, "-L", "tolvane-slrn-%d" % os.getpid()]

    def tearDown(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)

    def screen(self):
        r = subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "reader"], capture_output=True, text=True,
                           timeout=30)
        return r.stdout

    def wait_screen(self, *texts, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if all(t in s for t in texts) or time.monotonic() > deadline:
                return s
            time.sleep(0.2)

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "reader", *keys], check=True, timeout=30)

    def test_slrn_lists_and_reads_a_group(self):
        port = free_port()
        with Tolvane(fixture.INI % (port, free_port(), free_port()), setup=fixture.prepare) as t:
            t.start()
            self.assertTrue(t.wait_log("Local NNTP-server started."))
            for args in (("add", "nntpdefault"), ("passwd", "nntpdefault", ""),
                         ("set", "nntpdefault", "NewsRead", ".*")):
                t.ctl("account", *args)
            with open(os.path.join(self.home, ".jnewsrc"), "w") as f:
                f.write("de.test:\n")
            rc = os.path.join(self.home, "slrnrc")
            with open(rc, "w") as f:
                f.write('set hostname "example.invalid"\nset username "tester"\nset realname "Tester"\n'
                        "set read_active 0\nset confirm_actions 0\nset query_next_group 0\nset use_color 0\n")
            env = "env HOME=%s TERM=xterm NNTPSERVER=127.0.0.1" % self.home
            cmd = "%s %s --nntp -h 127.0.0.1 -p %d -f %s/.jnewsrc -i %s" % (env, SLRN, port, self.home, rc)
            subprocess.run(self.tmux + ["new-session", "-d", "-s", "reader", "-x", "120", "-y", "40", cmd],
                           check=True, timeout=30)
            s = self.wait_screen("de.test", "News Groups")
            self.assertIn("12  de.test", s)  # the reader counts 12 from the group's range
            self.keys("Space")
            s = self.wait_screen("subject 10", "last one")
            for subject in ("dots", "subject 1", "subject 10", "last one"):
                self.assertIn(subject, s)
            self.keys("Space")
            s = self.wait_screen("..x", ".hidden", "end")
            self.assertIn("Subject: dots", s)
            lines = [l.rstrip() for l in s.splitlines()]
            self.assertEqual(lines[lines.index(".") + 1:lines.index(".") + 4], ["..x", ".hidden", "end"])
            self.keys("q")
            time.sleep(0.3)
            self.keys("q")
            t.stop()
            self.assertIn("> ARTICLE", t.log())


if __name__ == "__main__":
    unittest.main()
