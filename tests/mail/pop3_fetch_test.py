"""End to end: fetching a remote POP3 mailbox (a private Dovecot) into local mailboxes and groups, through the
control method ControlRunFetchMail of a running tolvane."""
import glob
import nntplib
import os
import re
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


def without_our_header(text):
    return b"\r\n".join(l for l in text.split(b"\r\n") if not l.startswith(b"X-Tolvane-Info:"))


@unittest.skipUnless(OK, WHY)
class Pop3FetchTest(unittest.TestCase):
    def fetch(self, t, dv, dest="admin", expect_end=None):
        ends = t.log().count("{fetchmail 127.0.0.1} End")
        r = t.ctl("call", "ControlRunFetchMail", "127.0.0.1", str(dv.port), dv.user, dv.password, dest)
        self.assertEqual(r.stdout.strip(), "1")
        self.assertTrue(wait_for(lambda: t.log().count("{fetchmail 127.0.0.1} End") > ends, 60), t.log()[-6000:])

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
