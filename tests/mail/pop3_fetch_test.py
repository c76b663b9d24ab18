"""End to end: fetching a remote POP3 mailbox (a private Dovecot) into local mailboxes and groups, through the
control method ControlRunFetchMail of a running tolvane."""
import glob
import nntplib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import dovecot_peer
from tolvane_harness import Tolvane, free_port, wait_for

OK, WHY = dovecot_peer.available()

INI = ("[Setup]\nlocal.port.nntp=%(nntp)d\nlocal.port.pop3=%(pop3)d\nlocal.port.smtp=%(smtp)d\n"
       "local.autostart.nntp=%(autonntp)d\nlocal.autostart.pop3=0\nlocal.autostart.smtp=0\n"
       "mail.leaveonserver=%(leave)d\nmail.filterbyuidl=%(uidl)d\npop3.pipeline=%(pipeline)d\n%(extra)s")


def ini(leave=1, uidl=1, pipeline=8, autonntp=0, extra=""):
    return INI % {"nntp": free_port(), "pop3": free_port(), "smtp": free_port(), "autonntp": autonntp,
                  "leave": leave, "uidl": uidl, "pipeline": pipeline, "extra": extra}


def mails_of(t, account="admin"):
    """The texts of the account's mail files, sorted by name."""
    out = []
    for path in sorted(glob.glob(t.path("Mails", account, "*.msg"))):
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def nntp_port(t):
    with open(t.path("Tolvane.ini")) as f:
        return int(re.search(r"local\.port\.nntp=(\d+)", f.read()).group(1))


def pop3_port(t):
    with open(t.path("Tolvane.ini")) as f:
        return int(re.search(r"local\.port\.pop3=(\d+)", f.read()).group(1))


class Fetchmail:
    """fetchmail polling a local POP3 server with "keep" and its own unique-id list, delivering to a file."""

    def __init__(self, port, user, password):
        self.home = tempfile.mkdtemp(prefix="tolvane-fetchmail-")
        self.out = os.path.join(self.home, "out.mbox")
        self.rc = os.path.join(self.home, "fetchmailrc")
        with open(self.rc, "w") as f:
            f.write('set no bouncemail\nset no syslog\n'
                    'poll 127.0.0.1 with service %d protocol pop3 uidl auth password timeout 30\n'
                    '  user "%s" there with password "%s" is "tester" here\n'
                    '  options keep no rewrite limit 0\n  sslproto \'\'\n'
                    '  mda "sh -c \'cat >> %s; echo ===END=== >> %s\'"\n' % (port, user, password, self.out, self.out))
        os.chmod(self.rc, 0o600)

    def run(self, test):
        env = dict(os.environ, FETCHMAILHOME=self.home, HOME=self.home)
        r = subprocess.run(["fetchmail", "-f", self.rc, "--pidfile", os.path.join(self.home, "pid"), "--nosyslog",
                            "-N"], env=env, capture_output=True, text=True, timeout=120)
        test.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)  # 1: no new mail

    def delivered(self):
        if not os.path.exists(self.out):
            return 0
        with open(self.out, "rb") as f:
            return f.read().count(b"===END===")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.home, ignore_errors=True)


def without_our_header(text):
    return b"\r\n".join(l for l in text.split(b"\r\n") if not l.startswith(b"X-Tolvane-Info:"))


@unittest.skipUnless(OK, WHY)
class Pop3FetchTest(unittest.TestCase):
    def fetch(self, t, dv, dest="admin", expect_end=None):
        ends = t.log().count("{fetchmail 127.0.0.1} End")
        r = t.ctl("call", "ControlRunFetchMail", "127.0.0.1", str(dv.port), dv.user, dv.password, dest)
        self.assertEqual(r.stdout.strip(), "1")
        self.assertTrue(wait_for(lambda: t.log().count("{fetchmail 127.0.0.1} End") > ends, 60), t.log()[-6000:])

    def run_mail(self, t):
        ends = t.log().count("{pop3/smtp *} End")
        self.assertEqual(t.ctl("call", "ControlRunMail").stdout.strip(), "1")
        self.assertTrue(wait_for(lambda: t.log().count("{pop3/smtp *} End") > ends, 60), t.log()[-6000:])

    def test_stored_login_defaults_deliver_once_and_the_server_setting_overrides(self):
        # The specified defaults (mail left on the server, "mail.filterbyuidl" off), a configured server and a
        # login stored through the control socket, which survives a restart.
        defaults = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n"
                    "local.autostart.pop3=1\nlocal.autostart.smtp=0\n" % (free_port(), free_port(), free_port()))
        with dovecot_peer.Dovecot() as dv, Tolvane(defaults) as t:
            dv.seed([dovecot_peer.make_mail(i) for i in range(5)])
            dv.start()
            with open(t.path("SrvPOP3.hst"), "w", newline="") as f:
                f.write("127.0.0.1,%d\r\n" % dv.port)
            t.start()
            # Without a login the server is left alone: no command goes out after the greeting.
            self.run_mail(t)
            self.assertIn("no login stored for 127.0.0.1", t.log())
            self.assertNotIn("> LIST", t.log())
            refused = t.ctl("login", "set", "127.0.0.1", dv.user, check=False)  # nothing on standard input
            self.assertEqual(refused.returncode, 1)
            self.assertIn("no password given", refused.stderr)
            self.assertEqual(t.ctl("login", "set", "127.0.0.1", dv.user, input=dv.password + "\n").stdout.strip(),
                             "true")
            t.stop()
            with open(t.path("Password.!!!"), "rb") as f:
                self.assertNotIn(dv.password.encode(), f.read())
            self.assertEqual(os.stat(t.path("Password.!!!")).st_mode & 0o777, 0o600)
            t.start()
            self.assertEqual(t.ctl("login", "list").stdout, "127.0.0.1 %s\n" % dv.user)

            for _ in range(2):
                self.run_mail(t)
                self.assertEqual(len(mails_of(t)), 5, t.log()[-6000:])
                self.assertEqual(dv.mail_count(), 5)
            self.assertEqual(t.log().count("> RETR "), 5)
            self.assertNotIn(dv.password, t.log())

            # A reader with keep and its own unique-id list also gets each mail once from the local server.
            with Fetchmail(pop3_port(t), "admin", "x") as fm:
                for _ in range(2):
                    fm.run(self)
                self.assertEqual(fm.delivered(), 5)

            # The server's own setting overrides the global one: the mails already loaded are deleted, not
            # loaded again.
            os.makedirs(t.path("Server", "127.0.0.1"), exist_ok=True)
            with open(t.path("Server", "127.0.0.1", "Server.ini"), "w", newline="") as f:
                f.write("[POP3]\r\nLeaveOnServer=0\r\n")
            self.run_mail(t)
            self.assertEqual(dv.mail_count(), 0, t.log()[-6000:])
            self.assertEqual(len(mails_of(t)), 5)
            self.assertEqual(t.log().count("> RETR "), 5)

            # Cleared, the login is gone for good.
            t.ctl("login", "clear", "127.0.0.1")
            self.assertEqual(t.ctl("login", "list").stdout, "")
            self.run_mail(t)
            self.assertIn("no login stored for 127.0.0.1", t.log()[t.log().index("Login cleared for 127.0.0.1"):])

    def test_kill_9_in_the_middle_of_fetches_stores_each_mail_once(self):
        # A fetch killed at any moment leaves either the mail stored and its unique id saved, or neither: the
        # next fetches store every mail exactly once, whether mail is left on the server or deleted.
        count = 1200
        for leave in (1, 0):
            with self.subTest(leave=leave), dovecot_peer.Dovecot() as dv, Tolvane(ini(leave=leave, uidl=1)) as t:
                dv.seed([dovecot_peer.make_mail(i, size=300) for i in range(count)])
                dv.start()
                for kill in range(5):
                    t.start()
                    t.ctl("call", "ControlRunFetchMail", "127.0.0.1", str(dv.port), dv.user, dv.password, "admin")
                    # Killed once this run has loaded some mails (or ended: nothing left to load), at another
                    # place of the batches each time.
                    wait_for(lambda: t.log().count("> RETR ") >= 150 + 61 * kill or
                             "{fetchmail 127.0.0.1} End" in t.log(), 60)
                    t.proc.kill()
                    t.proc.wait(10)
                    os.remove(t.path("tolvane.sock"))
                    os.rename(t.path("Logs", "0.log"), t.path("Logs", "killed-%d.log" % kill))
                t.start()
                self.fetch(t, dv)
                mids = [re.search(rb"\r\nMessage-ID: (<[^>]*>)", m).group(1) for m in mails_of(t)]
                self.assertEqual(len(mids), len(set(mids)), "a mail stored twice")
                self.assertEqual(len(mids), count, t.log()[-4000:])
                self.assertEqual(dv.mail_count(), count if leave else 0)
                self.assertEqual([n for n in os.listdir(t.path("Mails", "admin")) if not n.endswith(".msg")], [])

    def test_leave_on_server_with_uidl_history(self):
        with dovecot_peer.Dovecot() as dv, Tolvane(ini(leave=1, uidl=1)) as t:
            dv.seed([dovecot_peer.make_mail(i) for i in range(5)])
            dv.seed([dovecot_peer.make_mail(99, mid=False, subject="no id")])
            dv.start()
            t.start()
            self.fetch(t, dv)
            got = mails_of(t)
            self.assertEqual(len(got), 6, t.log()[-6000:])
            for text in got:
                self.assertIn(b"\r\nX-Tolvane-Info: Score=0 UIDL=", text)
                self.assertIn(b"\r\nMessage-ID: <", text)
            self.assertTrue(any(b"Subject: no id" in m and b"Message-ID: <" in m for m in got))
            self.assertEqual(dv.mail_count(), 6)
            log = t.log()
            self.assertIn("Loading up to 6 mails ...", log)
            with open(t.path("Logs", "MailIn.log"), "rb") as f:
                self.assertEqual(f.read().count(b"Result=+OK"), 6)
            self.assertEqual(t.ctl("call", "ControlGetVersion").returncode, 0)

            # The second fetch knows every mail and loads none.
            retrs = t.log().count("> RETR ")
            self.fetch(t, dv)
            self.assertEqual(len(mails_of(t)), 6)
            self.assertEqual(t.log().count("> RETR "), retrs)
            self.assertEqual(t.log().count("ignore mail #"), 6)
            self.assertEqual(dv.mail_count(), 6)
            # The purge task removes history entries older than 14 days: none of these.
            t.ctl("call", "ControlRunPurge", "8")
            self.assertTrue(t.wait_log("Purge Mail-History (14d): 0 entries purged.", 30), t.log()[-3000:])
            t.stop()
            self.assertEqual(os.path.getsize(t.path("Mails", "MHistory.dat")), 6 * 20)

    def test_delete_kill_ignore_and_postto(self):
        filters = ("[*]\r\n"
                   "notify(admin)\r\n"
                   "=kill Subject: \"buy now\"\r\n"
                   "ignore Bytes: %> 3000\r\n"
                   "postto(local.mail) From: lists@\r\n")
        with dovecot_peer.Dovecot() as dv, Tolvane(ini(leave=0, uidl=1, autonntp=1)) as t:
            dv.seed([dovecot_peer.make_mail(1, subject="hello"),
                     dovecot_peer.make_mail(2, subject="please buy now"),
                     dovecot_peer.make_mail(3, subject="big one", size=5000),
                     dovecot_peer.make_mail(4, subject="list mail", sender="lists@example.org")])
            dv.start()
            with open(t.path("MailFilt.hst"), "w", newline="") as f:
                f.write(filters)
            with open(t.path("Groups.hst"), "w", newline="") as f:
                f.write("local.mail\r\n")
            t.start()
            self.fetch(t, dv)
            got = mails_of(t)
            subjects = sorted([l for l in m.split(b"\r\n") if l.startswith(b"Subject:")][0] for m in got)
            # hello is stored; the killed and the ignored mail give one notice each; the list mail went to the group
            self.assertEqual(subjects, [b"Subject: [Tolvane] Mail ignored!", b"Subject: [Tolvane] Mail killed!",
                                        b"Subject: hello"], t.log()[-6000:])
            killed = [m for m in got if b"Mail killed!" in m][0]
            self.assertIn(b"-> =kill() Subject: \"buy now\"", killed)
            # deleted: hello, the killed mail and the posted one; the ignored one stays on the server
            self.assertEqual(dv.mail_count(), 1)
            self.assertIn("TOP 1 20", t.log())

            # The ignored mail stays and is reported only once.
            self.fetch(t, dv)
            self.assertEqual(len(mails_of(t)), 3)
            self.assertEqual(dv.mail_count(), 1)

            s = nntplib.NNTP("127.0.0.1", nntp_port(t), user="admin", password="x")
            _, count, first, last, _ = s.group("local.mail")
            self.assertEqual(count, 1)
            _, info = s.article(str(first))
            text = b"\r\n".join(info.lines)
            self.assertIn(b"Subject: list mail", text)
            self.assertIn(b"X-Tolvane-To: news:local.mail", text)
            s.quit()

    def test_pipelined_and_serial_deliver_the_same(self):
        results = []
        for pipeline in (1, 8):
            with dovecot_peer.Dovecot() as dv, Tolvane(ini(leave=0, uidl=0, pipeline=pipeline)) as t:
                dv.seed([dovecot_peer.make_mail(i, size=300 + 97 * i) for i in range(40)])
                dv.start()
                t.start()
                self.fetch(t, dv)
                self.assertEqual(dv.mail_count(), 0)
                results.append(sorted(without_our_header(m) for m in mails_of(t)))
                self.assertEqual("CAPA" in t.log(), pipeline > 1)
        self.assertEqual(len(results[0]), 40)
        self.assertEqual(results[0], results[1])

    def test_apop_login(self):
        with dovecot_peer.Dovecot() as dv, Tolvane(ini(leave=1, uidl=0)) as t:
            dv.seed([dovecot_peer.make_mail(1)])
            dv.start()
            t.start()
            ends = t.log().count("{fetchmail 127.0.0.1} End")
            t.ctl("call", "ControlRunFetchMail", "127.0.0.1", str(dv.port), dv.user, "APOP:" + dv.password, "admin")
            self.assertTrue(wait_for(lambda: t.log().count("{fetchmail 127.0.0.1} End") > ends, 60))
            self.assertIn("TClientSocketPOP3 > [...authorization...]", t.log())
            self.assertNotIn("> USER", t.log())
            self.assertNotIn(dv.password, t.log())
            self.assertEqual(len(mails_of(t)), 1, t.log()[-6000:])

    def test_section_after_the_account(self):
        filters = "[special]\r\nset(bob) From: *\r\n"
        with dovecot_peer.Dovecot() as dv, Tolvane(ini(leave=1, uidl=0)) as t:
            dv.seed([dovecot_peer.make_mail(1)])
            dv.start()
            with open(t.path("MailFilt.hst"), "w", newline="") as f:
                f.write(filters)
            t.start()
            t.ctl("account", "add", "bob", "admin")
            self.fetch(t, dv, dest="admin,special")
            self.assertEqual(len(mails_of(t, "bob")), 1, t.log()[-6000:])
            self.assertEqual(len(mails_of(t, "admin")), 0)


if __name__ == "__main__":
    unittest.main()
