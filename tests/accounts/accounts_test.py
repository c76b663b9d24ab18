"""End to end: the operator's account commands against a running tolvane, through tolvanectl."""
import json
import nntplib
import os
import subprocess
import unittest

from tolvane_harness import TOLVANECTL_BIN, Tolvane, free_port, wait_for

INI = "[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n" \
      "local.autostart.pop3=0\nlocal.autostart.smtp=0\n"

PASSWORD = "Pw-4711-secret"


def ini():
    return INI % (free_port(), free_port(), free_port())


class AccountsTest(unittest.TestCase):
    def accounts(self, t):
        return {a["Username"]: a for a in json.loads(t.ctl("account", "list").stdout)}

    def refused(self, t, *args):
        r = t.ctl("account", *args, check=False)
        self.assertNotEqual(r.returncode, 0, args)
        return r.stderr

    def test_account_commands(self):
        with Tolvane(ini()) as t:
            t.start()
            self.assertIn("The administrator account has no password", t.log())
            self.assertIn("tolvanectl account passwd admin", t.log())
            admin = self.accounts(t)["admin"]
            self.assertEqual((admin["id"], admin["Password"], admin["Mailbox"]), (1, "none", "1"))
            self.assertTrue(os.path.isdir(t.path("Mails", "admin")))

            self.assertEqual(t.ctl("account", "add", "bob").stdout.strip(), "2")
            self.assertIn("Username has to be unique!", self.refused(t, "add", "BOB"))
            self.assertIn("No account", self.refused(t, "add", "x", "nobody"))
            self.refused(t, "add", "../evil")
            self.assertFalse(os.path.exists(t.path("evil")))
            self.assertEqual(t.ctl("account", "add", "carol", "admin").stdout.strip(), "3")
            acc = self.accounts(t)
            self.assertEqual((acc["bob"]["Password"], acc["bob"]["Mailbox"]), ("locked", ""))
            self.assertEqual((acc["carol"]["Mailbox"], acc["carol"]["NewsRead"]), ("1", ".*"))
            self.assertTrue(os.path.isdir(t.path("Mails", "carol")))

            # The password from standard input, so that it never shows in a process list.
            r = subprocess.run([TOLVANECTL_BIN, "--main-dir", t.main_dir, "account", "passwd", "bob"],
                               input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.accounts(t)["bob"]["Password"], "set")
            # Nothing on standard input, or an empty line, is an error and changes nothing.
            for given in ("", "\n", "\r\n"):
                r = subprocess.run([TOLVANECTL_BIN, "--main-dir", t.main_dir, "account", "passwd", "bob"],
                                   input=given, capture_output=True, text=True, timeout=60)
                self.assertNotEqual(r.returncode, 0, repr(given))
                self.assertIn("--clear", r.stderr)
                self.assertEqual(self.accounts(t)["bob"]["Password"], "set")
            t.ctl("account", "passwd", "bob", "--clear")
            self.assertEqual(self.accounts(t)["bob"]["Password"], "none")
            t.ctl("account", "passwd", "bob", PASSWORD)
            t.ctl("account", "passwd", "2", "")
            self.assertEqual(self.accounts(t)["bob"]["Password"], "none")
            t.ctl("account", "passwd", "bob", PASSWORD)
            # Overlong names; a mailbox whose directory cannot be made fails the call.
            self.assertIn("too long", self.refused(t, "add", "n" * 10240))
            self.refused(t, "add", "n" * 65)
            with open(t.path("Mails", "bob"), "w") as f:
                f.write("in the way")
            self.assertIn("could not be created", self.refused(t, "set", "bob", "Mailbox", "1"))
            self.assertEqual(self.accounts(t)["bob"]["Mailbox"], "")
            os.remove(t.path("Mails", "bob"))

            t.ctl("account", "set", "bob", "Mailbox", "1")
            t.ctl("account", "set", "bob", "Fullname", "Bob Builder")
            t.ctl("account", "set", "bob", "MailAddr", "bob@example.com")
            self.assertIn("Unknown right", self.refused(t, "set", "bob", "Username", "x"))
            self.refused(t, "set", "nobody", "Mailbox", "1")
            bob = self.accounts(t)["bob"]
            self.assertEqual((bob["Fullname"], bob["Mailbox"], bob["MailAddr"]),
                             ("Bob Builder", "1", "bob@example.com"))
            self.assertTrue(os.path.isdir(t.path("Mails", "bob")))

            self.assertIn("Administrator-account can't be deleted!", self.refused(t, "delete", "admin"))
            with open(t.path("Mails", "bob", "1.msg"), "wb") as f:
                f.write(b"Subject: hi\r\n\r\nbody\r\n")
            self.assertIn("Account still has mails and can't be deleted!", self.refused(t, "delete", "bob"))
            t.ctl("account", "delete", "carol")
            self.assertFalse(os.path.exists(t.path("Mails", "carol")))
            self.assertNotIn("carol", self.accounts(t))
            self.assertEqual(t.ctl("account", "add", "dave").stdout.strip(), "4")  # IDs are not reused

            # Malformed command lines are refused by the tool itself.
            self.assertEqual(t.ctl("account", "set", "bob", check=False).returncode, 2)
            self.assertEqual(t.ctl("account", "frobnicate", check=False).returncode, 2)

            t.stop()
            with open(t.path("Accounts.!!!"), "rb") as f:
                stored = f.read().decode("latin-1")
            self.assertNotIn(PASSWORD, stored)
            self.assertNotIn(PASSWORD, t.log())
            self.assertIn("Username=bob\r\n", stored)

            # The accounts survive a restart; with a password the administrator warning goes away.
            t.start()
            self.assertEqual(self.accounts(t)["bob"]["Password"], "set")
            t.ctl("account", "passwd", "admin", "adm1n")
            t.stop()
            t.start()
            self.assertEqual(t.log().count("The administrator account has no password"), 0)


    def test_accounts_log_in_to_the_news_server_and_the_daily_notice_is_there(self):
        port = free_port()
        conf = INI.replace("local.autostart.nntp=0", "local.autostart.nntp=1") % (port, free_port(), free_port())
        with Tolvane(conf + "local.timeout.quitdelay=0\n") as t:
            t.start()
            t.ctl("account", "add", "reader", "admin")
            with self.assertRaises(nntplib.NNTPError):  # locked until a password is set
                nntplib.NNTP("127.0.0.1", port, user="reader", password="x", timeout=30)
            t.ctl("account", "passwd", "reader", PASSWORD)
            with self.assertRaises(nntplib.NNTPError):
                nntplib.NNTP("127.0.0.1", port, user="reader", password=PASSWORD.upper(), timeout=30)
            with nntplib.NNTP("127.0.0.1", port, user="READER", password=PASSWORD, timeout=30) as s:
                _, count, first, last, _ = s.group("internal.misc")
                self.assertEqual(count, 1)
                _, info = s.head(last)
                head = b"\n".join(info.lines).decode("latin-1")
                self.assertIn("Subject: [Tolvane] Infos", head)
                self.assertIn("From: Tolvane", head)
            self.assertNotIn(PASSWORD, t.log())
            t.message(9, 1)  # a reload the same day files no second notice
            self.assertTrue(wait_for(lambda: t.log().count("Configuration loaded") >= 2))
            with nntplib.NNTP("127.0.0.1", port, user="reader", password=PASSWORD, timeout=30) as s:
                self.assertEqual(s.group("internal.misc")[1], 1)

    def test_no_warning_while_only_loopback_is_admitted(self):
        def setup(main_dir):
            with open(os.path.join(main_dir, "IPAccess.hst"), "w", newline="") as f:
                f.write("ALL,RW,127.0.0.1\r\n")
        with Tolvane(ini(), setup=setup) as t:
            t.start()
            self.assertNotIn("The administrator account has no password", t.log())
            self.assertEqual(self.accounts(t)["admin"]["Password"], "none")


if __name__ == "__main__":
    unittest.main()
