"""End to end: the operator's mail filter check against a running tolvane, through tolvanectl."""
import os
import subprocess
import unittest

from tolvane_harness import TOLVANECTL_BIN, Tolvane, free_port

INI = "[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n" \
      "local.autostart.pop3=0\nlocal.autostart.smtp=0\n"

FILTERS = (b"[*]\r\n"
           b"add(bob) ~Subject: \"gr\xfc\xdfe\"\r\n"
           b"addaccounts Any-Recipient:\r\n"
           b"notify(admin)\r\n"
           b"[+pop.example.org]\r\n"
           b"ignore Bytes: %> 500\r\n"
           b"postto(local.mail) From: lists@\r\n"
           b"forward(x) From: *\r\n")

MAIL = (b"From: lists@example.com\n"
        b"To: Robert <robert@example.org>, other@example.net\n"
        b"Subject: =?iso-8859-1?q?Gr=FC=DFe?= from the list\n"
        b"\n" + b"body line\n" * 60)


class FilterCheckTest(unittest.TestCase):
    def check(self, t, *args, mail=MAIL):
        r = subprocess.run([TOLVANECTL_BIN, "--main-dir", t.main_dir, "filter-check", *args],
                           input=mail, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode("latin-1")

    def test_filter_check(self):
        ini = INI % (free_port(), free_port(), free_port())
        with Tolvane(ini) as t:
            t.start()
            self.assertIn("MailHistory.Count=0", t.log())
            t.ctl("account", "add", "bob", "admin")
            t.ctl("account", "set", "bob", "MailAddr", "robert@example.org")
            with open(t.path("MailFilt.hst"), "wb") as f:
                f.write(FILTERS)

            # Every server: bob by the decoded subject and by his address; nothing ignored.
            out = self.check(t, "other.server")
            self.assertIn("Accounts: bob\n", out)
            self.assertIn("Groups: \n", out)
            self.assertIn("Ignore: no\n", out)
            self.assertIn("TOP first: no\n", out)

            # The server's own section: the mail of 60 lines is larger than 500 bytes.
            with open(t.path("mail.txt"), "wb") as f:
                f.write(MAIL)
            out = self.check(t, "pop.example.org", t.path("mail.txt"), "admin")
            self.assertIn("Groups: local.mail\n", out)
            self.assertIn("Notify: admin\n", out)
            self.assertIn("Ignore: yes\n", out)
            self.assertIn("TOP first: yes\n", out)
            self.assertIn("-> ignore() Bytes: %>500", out)
            self.assertIn("Filter-line ignored: forward(x) From: *", t.log())
            self.assertIn('Reason: Invalid action "forward(x)"', t.log())

            # Nothing was delivered.
            self.assertEqual([n for n in os.listdir(t.path("Mails", "bob")) if n.endswith(".msg")], [])
            self.assertEqual([n for n in os.listdir(t.path("Mails", "admin")) if n.endswith(".msg")], [])

            # Malformed command lines and missing files are refused by the tool itself.
            r = t.ctl("filter-check", check=False)
            self.assertEqual(r.returncode, 2)
            r = t.ctl("filter-check", "*", t.path("missing.txt"), check=False)
            self.assertEqual(r.returncode, 2)
            self.assertIn("cannot read", r.stderr)

            # Without a filter file every mail goes to the given account.
            os.remove(t.path("MailFilt.hst"))
            self.assertIn("Accounts: bob\n", self.check(t, "*", "-", "bob"))


if __name__ == "__main__":
    unittest.main()
