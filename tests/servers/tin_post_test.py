"""Posting with a real news reader: tin, driven headless in a private tmux server, posts through a local NNTP
server that has a certificate (STARTTLS and NNTPS offered), logged in automatically as "nntpdefault" with the
right to post. tin posts only when CAPABILITIES lists POST. Skipped when tin, tmux or openssl is missing."""
import os
import signal
import shutil
import subprocess
import tempfile
import time
import unittest

from tls_certs import make_certificates
from tolvane_harness import Tolvane, free_port

import nntp_post_test as fixture

TIN = shutil.which("tin")
TMUX = shutil.which("tmux")

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.port.nntps=%d\n"
       "local.autostart.nntp=1\nlocal.autostart.pop3=0\nlocal.autostart.smtp=0\nlocal.timeout.quitdelay=0\n"
       "local.tls.cert=%s\nlocal.tls.key=%s\n")


@unittest.skipUnless(TIN and TMUX and shutil.which("openssl"), "tin, tmux or openssl not installed")
class TinPostTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolvane-tin-")
        self.certs = os.path.join(self.home, "certs")
        os.makedirs(self.certs)
        self.assertTrue(make_certificates(self.certs))
        self.tmux = [TMUX, "-L", "tolvane-tin-%d" % os.getpid()]
        self.reader_pid = None

    def tearDown(self):
        # tin outlives its terminal (it spins when the pane goes away), so it is stopped by its own PID first.
        if self.reader_pid:
            try:
                os.kill(self.reader_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)

    def screen(self):
        return subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "reader"], capture_output=True, text=True,
                              timeout=30).stdout

    def wait_screen(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if text in s or time.monotonic() > deadline:
                return s
            time.sleep(0.2)

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "reader", *keys], check=True, timeout=30)

    def test_tin_posts_to_a_local_group(self):
        port = free_port()
        ini = INI % (port, free_port(), free_port(), free_port(), os.path.join(self.certs, "srv.pem"),
                     os.path.join(self.certs, "srv.key"))
        with Tolvane(ini, setup=fixture.prepare) as t:
            t.start()
            self.assertTrue(t.wait_log("Local NNTP-server with TLS"), t.log())
            for args in (("add", "nntpdefault"), ("passwd", "nntpdefault", ""), ("set", "nntpdefault", "NewsRead", ".*"),
                         ("set", "nntpdefault", "NewsPost", "local\\..*")):
                t.ctl("account", *args)
            os.makedirs(os.path.join(self.home, ".tin"))
            with open(os.path.join(self.home, ".tin", "tinrc"), "w") as f:
                f.write("mail_address=Tester <tester@example.org>\n")
            editor = os.path.join(self.home, "editor.sh")
            with open(editor, "w") as f:  # the file to edit is the last argument
                f.write('#!/bin/sh\neval f=\\${$#}\nprintf "Body written in tin.\\n" >> "$f"\n')
            os.chmod(editor, 0o755)
            env = "env HOME=%s TERM=xterm VISUAL=%s EDITOR=%s NNTPSERVER=127.0.0.1" % (self.home, editor, editor)
            cmd = "exec %s %s -r -p %d -w local.l" % (env, TIN, port)  # exec: the pane's process is tin
            subprocess.run(self.tmux + ["new-session", "-d", "-s", "reader", "-x", "120", "-y", "40", cmd],
                           check=True, timeout=30)
            pane = subprocess.run(self.tmux + ["display-message", "-p", "-t", "reader", "#{pane_pid}"],
                                  capture_output=True, text=True, timeout=30).stdout.strip()
            self.reader_pid = int(pane) if pane.isdigit() else None
            s = self.wait_screen("Post subject")
            self.assertIn("Post subject", s)
            self.keys("posted by tin", "Enter")
            s = self.wait_screen("p=post")
            self.assertIn("local.l", s)
            self.keys("p")
            s = self.wait_screen("Article posted")
            self.assertIn("Article posted", s, s)
            log = t.log()
            self.assertIn("< 240 article posted local", log)
            self.assertIn("> CAPABILITIES", log)
            stored = b"".join(fixture.stored_articles(t.path(), "local.l"))
            self.assertIn(b"Subject: posted by tin", stored)
            self.assertIn(b"From: Tester <tester@example.org>", stored)


if __name__ == "__main__":
    unittest.main()
