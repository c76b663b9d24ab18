"""End to end: everything a running tolvane writes (directories, logs, settings, lists, group files, the history,
mailboxes, both outboxes, accounts) is private to its owner, or readable by the group with
"local.filemode.group" = 1; nobody else ever gets access."""
import nntplib
import os
import smtplib
import stat
import subprocess
import unittest

from tolvane_harness import TOLVANECTL_BIN, Tolvane, free_port, wait_for

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.pop3=0\n"
       "local.timeout.quitdelay=0\n%s")

ARTICLE = ("From: poster@example.org\r\nNewsgroups: local.test\r\nSubject: modes\r\n"
           "Message-ID: <modes@example.org>\r\n\r\nbody\r\n")


def fixture(main_dir):
    with open(os.path.join(main_dir, "Groups.hst"), "w", newline="") as f:
        f.write("local.test\r\n")
    with open(os.path.join(main_dir, "Server.hst"), "w", newline="") as f:
        f.write("news.invalid,119\r\n")
    with open(os.path.join(main_dir, "Pulls.hst"), "w", newline="") as f:
        f.write("local.test,news.invalid\r\n")


def written_paths(main_dir, fixture_inodes):
    """Every directory and file below main_dir except the ones the test itself wrote and tolvane left alone."""
    out = [main_dir]
    for root, dirs, files in os.walk(main_dir):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            # stderr.txt is the harness's capture of the process's standard error.
            if stat.S_ISSOCK(st.st_mode) or fixture_inodes.get(p) == st.st_ino or name == "stderr.txt":
                continue
            out.append(p)
    return out


class FileModesTest(unittest.TestCase):
    def exercise(self, extra):
        nntp, smtp = free_port(), free_port()
        os.umask(0o022)  # a permissive shell: what tolvane creates must not depend on it
        t = Tolvane(INI % (nntp, free_port(), smtp, extra), setup=fixture)
        inodes = {}
        for root, _, files in os.walk(t.main_dir):
            for name in files:
                inodes[os.path.join(root, name)] = os.stat(os.path.join(root, name)).st_ino
        os.chmod(t.main_dir, 0o755)  # as an older start or a careless mkdir left it
        with t:
            t.start()
            self.assertTrue(t.wait_log("Local SMTP-server started."), t.log())
            t.ctl("account", "add", "reader")
            t.ctl("account", "passwd", "reader", "secret")
            r = subprocess.run([TOLVANECTL_BIN, "--main-dir", t.main_dir, "login", "set", "news.invalid", "joe"],
                               input="pw\n", capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with nntplib.NNTP("127.0.0.1", nntp, user="admin", password="x", timeout=20) as s:
                s.post(ARTICLE.encode())
            with smtplib.SMTP("127.0.0.1", smtp, timeout=20) as s:
                s.sendmail("me@example.org", ["admin@tolvane", "friend@example.org"],
                           b"Subject: hi\r\nFrom: me@example.org\r\n\r\nhello\r\n")
            self.assertTrue(wait_for(lambda: any(n.endswith(".msg") for n in os.listdir(t.path("Mails", "admin")))))
            t.ctl("call", "ControlFlush")
            t.stop()
            paths = written_paths(t.main_dir, inodes)
            modes = {os.path.relpath(p, t.main_dir): stat.S_IMODE(os.lstat(p).st_mode) for p in paths}
            # What the run must have written, so the walk below cannot pass on an empty store.
            names = set(modes)
            for must in ("Accounts.!!!", "Password.!!!", "Logs/0.log", "Groups.hst", "Groups/News.Out", "Mails/Mail.Out"):
                self.assertIn(must, names)
            self.assertTrue(any(n.startswith("Groups/local.test/") for n in names), names)
            self.assertTrue(any(n.startswith("Groups/News.Out/") and n.endswith(".msg") for n in names), names)
            self.assertTrue(any(n.startswith("Mails/Mail.Out/") and n.endswith(".msg") for n in names), names)
            return modes

    def test_owner_only_by_default(self):
        modes = self.exercise("")
        wrong = {p: oct(m) for p, m in modes.items() if m & 0o077}
        self.assertEqual(wrong, {})
        self.assertEqual(modes["."], 0o700)

    def test_group_read_when_asked(self):
        modes = self.exercise("local.filemode.group=1\n")
        wrong = {p: oct(m) for p, m in modes.items() if m & 0o027}
        self.assertEqual(wrong, {})
        self.assertEqual(modes["."], 0o750)
        mailbox = [m for p, m in modes.items() if p.startswith("Mails/admin/") and p.endswith(".msg")]
        self.assertTrue(mailbox and all(m & 0o040 for m in mailbox), modes)


if __name__ == "__main__":
    unittest.main()
