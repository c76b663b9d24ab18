"""End to end: mail clients (Python's poplib, raw sockets, fetchmail) read and delete the mails of a mailbox
through the local POP3 server of a running tolvane."""
import hashlib
import os
import poplib
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from raw_lines import Raw
from tolvane_harness import Tolvane, free_port, wait_for

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n"
       "local.autostart.pop3=1\nlocal.autostart.smtp=0\nlocal.timeout.quitdelay=0\n")

MAIL_A = (b"Return-Path: <a@x.invalid>\r\nX-Tolvane-Info: UIDL=tok.a.1 Received=20240101120000\r\n"
          b"From: a@x.invalid\r\nSubject: first\r\n\r\nline one\r\n.dot line\r\n..two dots\r\nlast\r\n")
MAIL_B = b"From: b@x.invalid\r\nSubject: second\r\n\r\nbody of b\r\n"  # no X-Tolvane-Info: the CRC is its UIDL
MAIL_C = b"From: c@x.invalid\r\nSubject: third\r\n\r\n" + b"".join(b"body line %d\r\n" % i for i in range(10))


def put_mails(t, mails, user="admin"):
    d = t.path("Mails", user)
    os.makedirs(d, exist_ok=True)
    for name, data in mails.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def crc32_variant(data):
    """The string CRC-32 of mail files without a UIDL item: start value 0, no final inversion."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return "%08X" % crc


class Pop3ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.t = Tolvane(INI % (free_port(), cls.port, free_port()))
        cls.t.start()
        assert cls.t.wait_log("Local POP3-server started."), cls.t.log()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)

    def setUp(self):
        d = self.t.path("Mails", "admin")
        for name in os.listdir(d):
            p = os.path.join(d, name)
            shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)

    def pop(self):
        p = poplib.POP3("127.0.0.1", self.port, timeout=10)
        return p

    def login(self, password="anything"):
        p = self.pop()
        p.user("admin")
        return p, p.pass_(password)

    def unlocked(self):
        """Waits until the admin mailbox can be logged in to again (a dropped connection ends in its thread)."""
        def attempt():
            p = self.pop()
            try:
                p.user("admin")
                p.pass_("x")
                return True
            except poplib.error_proto:
                return False
            finally:
                p.quit()
        return wait_for(attempt, timeout=10, step=0.1)

    def test_fresh_installation_admin_logs_in_with_any_password(self):
        p, reply = self.login("whatever it is")
        self.assertEqual(reply, b"+OK mailbox locked, 0 messages")
        self.assertEqual(p.stat(), (0, 0))
        self.assertEqual(p.quit(), b"+OK closing connection - goodbye!")

    def test_greeting_help_and_commands_before_login(self):
        r = Raw(self.port)
        greeting = r.line()
        self.assertRegex(greeting, r"^\+OK Tolvane-POP3, Tolvane Vr\. \S+ \(Build [\d.]+\) <[^>]+@[^>]+>$")
        for cmd in ("STAT", "LIST", "RETR 1", "TOP 1 0", "UIDL", "DELE 1", "RSET", "NOOP"):
            self.assertEqual(r.cmd(cmd), "-ERR Authentication required", cmd)
        self.assertEqual(r.cmd("HELP"), "+OK Implemented commands follow:")
        self.assertEqual(r.block(), ["    dele Number", "    help", "    list [Number]", "    pass Password",
                                     "    quit", "    retr Number", "    rset", "    stat", "    top Number Lines",
                                     "    uidl [Number]", "    user Username"])
        self.assertEqual(r.cmd("XTND foo"), "-ERR Command not implemented.")
        self.assertEqual(r.cmd("PASS x"), "-ERR [AUTH] Authentication rejected")
        self.assertEqual(r.cmd("USER nobody"), "+OK More authentication information required")
        self.assertEqual(r.cmd("PASS x"), "-ERR [AUTH] No permission")
        self.assertEqual(r.cmd("APOP admin"), "-ERR Invalid params")
        self.assertEqual(r.cmd("QUIT"), "+OK closing connection - goodbye!")
        r.close()
        log = self.t.log()
        self.assertIn("> PASS [...]", log)
        self.assertNotIn("> PASS x", log)
        self.assertIn("Unsupported POP3-command: XTND foo", log)

    def test_reading_a_mailbox(self):
        put_mails(self.t, {"1.msg": MAIL_A, "2.msg": MAIL_B, "3.msg": MAIL_C, "notes.txt": b"not a mail"})
        p, reply = self.login()
        self.assertEqual(reply, b"+OK mailbox locked, 3 messages")
        self.assertEqual(p.stat(), (3, len(MAIL_A) + len(MAIL_B) + len(MAIL_C)))
        resp, listing, _ = p.list()
        self.assertEqual(resp, b"+OK 3 messages")
        sizes = {int(n): int(s) for n, s in (l.split() for l in listing)}
        self.assertEqual(sorted(sizes.values()), sorted([len(MAIL_A), len(MAIL_B), len(MAIL_C)]))
        # Numbers follow the directory listing; find which number is which mail.
        texts = {}
        for n in sizes:
            resp, lines, _ = p.retr(n)
            self.assertEqual(resp, b"+OK %d octets" % sizes[n])
            texts[n] = b"".join(l + b"\r\n" for l in lines)  # poplib undoes the dot-stuffing
        by_mail = {v: k for k, v in texts.items()}
        self.assertEqual(set(by_mail), {MAIL_A, MAIL_B, MAIL_C})
        a, b, c = by_mail[MAIL_A], by_mail[MAIL_B], by_mail[MAIL_C]
        resp, uidls, _ = p.uidl()
        uidl = {int(n): u for n, u in (l.decode().split() for l in uidls)}
        self.assertEqual(uidl[a], "tok.a.1")
        self.assertEqual(uidl[b], crc32_variant(MAIL_B))
        self.assertEqual(p.uidl(b), b"+OK %d %s" % (b, crc32_variant(MAIL_B).encode()))
        resp, lines, _ = p.top(c, 0)
        self.assertEqual(lines, [b"From: c@x.invalid", b"Subject: third", b""])
        resp, lines, _ = p.top(c, 2)
        self.assertEqual(lines[-2:], [b"body line 0", b"body line 1"])
        for bad in ("0", "x", "99", "-1", "99999999999999999999"):
            for cmd in (p.list, p.retr, p.uidl, p.dele):
                with self.assertRaises(poplib.error_proto, msg=(cmd, bad)) as e:
                    cmd(bad)
                self.assertEqual(e.exception.args[0], b"-ERR no such message")
        self.assertEqual(p.dele(a), b"+OK message %d deleted" % a)
        with self.assertRaises(poplib.error_proto):
            p.dele(a)
        with self.assertRaises(poplib.error_proto):
            p.retr(a)
        resp, listing, _ = p.list()
        self.assertEqual(resp, b"+OK 2 messages")
        self.assertEqual(sorted(int(l.split()[0]) for l in listing), sorted({a, b, c} - {a}))
        self.assertEqual(p.rset(), b"+OK mailbox has 3 messages")
        self.assertEqual([int(l.split()[0]) for l in p.list()[1]], [1, 2, 3])
        self.assertEqual(p.noop(), b"+OK localhost")
        p.dele(b)
        p.quit()
        self.assertEqual(sorted(os.listdir(self.t.path("Mails", "admin"))), sorted(
            [n for n, m in (("1.msg", MAIL_A), ("2.msg", MAIL_B), ("3.msg", MAIL_C)) if m != MAIL_B] + ["notes.txt"]))

    def test_raw_dot_stuffing_and_top_forms(self):
        put_mails(self.t, {"1.msg": MAIL_A, "2.msg": b"Subject: all header, no body\r\nX: y\r\n"})
        r = Raw(self.port)
        r.line()
        r.cmd("USER admin")
        r.cmd("PASS x")
        n = {}
        for i in (1, 2):
            r.cmd("RETR %d" % i)
            n[i] = r.block()
        a = 1 if "..dot line" in n[1] else 2
        self.assertEqual(n[a][-4:], ["line one", "..dot line", "...two dots", "last"])
        self.assertEqual(r.cmd("TOP %d" % a), "-ERR invalid format for TOP")
        self.assertTrue(r.cmd("TOP %d x" % a).startswith("+OK"))  # not a number: 0 lines
        self.assertEqual(r.block()[-1], "")
        self.assertTrue(r.cmd("TOP %d 0" % (3 - a)).startswith("+OK"))
        self.assertEqual(r.block(), ["Subject: all header, no body", "X: y", ""])
        self.assertTrue(r.cmd("TOP %d 99" % a).startswith("+OK"))
        self.assertEqual(r.block()[-1], "last")
        r.cmd("QUIT")
        r.close()

    def test_uidl_without_info_header_is_stable(self):
        put_mails(self.t, {"7.msg": MAIL_B})
        seen = []
        for _ in range(2):
            p, _ = self.login()
            seen.append(p.uidl(1))
            p.quit()
        self.assertEqual(seen[0], seen[1])
        self.assertRegex(seen[0].decode(), r"^\+OK 1 [0-9A-F]{8}$")

    def test_dropped_connection_deletes_nothing_and_releases_the_lock(self):
        put_mails(self.t, {"1.msg": MAIL_A, "2.msg": MAIL_B})
        p, _ = self.login()
        second = self.pop()
        second.user("admin")
        with self.assertRaises(poplib.error_proto) as e:
            second.pass_("x")
        self.assertEqual(e.exception.args[0], b"-ERR [IN-USE] unable to lock mailbox")
        second.quit()
        p.dele(1)
        p.dele(2)
        p.sock.shutdown(socket.SHUT_RDWR)  # no QUIT
        p.close()
        self.assertTrue(self.unlocked())
        self.assertEqual(len(os.listdir(self.t.path("Mails", "admin"))), 2)

    def test_second_login_on_one_connection_keeps_no_stale_lock(self):
        r = Raw(self.port)
        r.line()
        r.cmd("USER admin")
        self.assertEqual(r.cmd("PASS x"), "+OK mailbox locked, 0 messages")
        # A new login on the same connection logs the old one out first, so it finds the mailbox free.
        self.assertEqual(r.cmd("PASS y"), "+OK mailbox locked, 0 messages")
        self.assertEqual(r.cmd("USER admin"), "+OK More authentication information required")
        self.assertEqual(r.cmd("STAT"), "-ERR Authentication required")
        self.assertTrue(self.unlocked())  # USER released it
        r.close()

    def test_bad_files_and_vanished_mails(self):
        put_mails(self.t, {"1.msg": MAIL_A, "2.msg": MAIL_B, "3.msg": b"\x00\x01\x02binary\xff"})
        os.mkdir(self.t.path("Mails", "admin", "dir.msg"))
        p, reply = self.login()
        self.assertEqual(reply, b"+OK mailbox locked, 3 messages")  # the directory is not a mail
        numbers = {}
        for n in (1, 2, 3):
            lines = p.retr(n)[1]
            numbers[lines[0][:5] if lines else b""] = n
        os.remove(self.t.path("Mails", "admin", "2.msg"))
        b = numbers[b"From:"]
        for cmd in (p.retr, p.uidl):
            with self.assertRaises(poplib.error_proto):
                cmd(b)
        with self.assertRaises(poplib.error_proto):
            p.top(b, 0)
        self.assertEqual(p.stat()[0], 3)
        self.assertIn(b"%d %d" % (b, len(MAIL_B)), p.list()[1])  # the size read at login
        self.assertEqual(len(p.uidl()[1]), 2)  # the vanished mail is left out
        p.dele(b)
        self.assertEqual(p.quit(), b"+OK closing connection - goodbye!")  # the failed removal is ignored
        self.assertIn("Couldn't load mail: ", self.t.log())

    def test_over_long_line_ends_the_connection_and_the_server_goes_on(self):
        r = Raw(self.port)
        r.line()
        r.s.sendall(b"NOOP " + b"x" * 5000 + b"\r\n")
        self.assertEqual(r.line(), "-ERR Linelength-limit exceeded")
        with self.assertRaises((EOFError, ConnectionError)):
            for _ in range(10):
                r.line()
        r.close()
        p, reply = self.login()
        self.assertTrue(reply.startswith(b"+OK"))
        p.quit()

    def test_account_without_mailbox(self):
        self.t.ctl("account", "add", "nobox")
        self.t.ctl("account", "passwd", "nobox", "pw")
        p = self.pop()
        p.user("nobox")
        with self.assertRaises(poplib.error_proto) as e:
            p.pass_("pw")
        self.assertEqual(e.exception.args[0], b"-ERR No mailbox")
        p.quit()

    def test_arrival_order_capa_and_the_unique_id_index(self):
        # Names that the directory lists in hash order; numbers follow the file numbers.
        box = self.t.path("Mails", "admin")
        mails = {"%d.msg" % n: MAIL_B.replace(b"second", b"mail %d" % n) for n in (10, 9, 100, 2, 33)}
        put_mails(self.t, mails)
        os.utime(box, (time.time() - 60, time.time() - 60))  # an old directory time may stand for the listing
        p, _ = self.login()
        self.assertEqual(p.capa(), {"TOP": [], "UIDL": [], "USER": [], "PIPELINING": [], "RESP-CODES": []})
        subjects = [re.search(rb"Subject: (.*)", b"\n".join(p.top(n, 0)[1])).group(1) for n in range(1, 6)]
        self.assertEqual(subjects, [b"mail 2", b"mail 9", b"mail 10", b"mail 33", b"mail 100"])
        first = p.uidl()[1]
        p.quit()
        index = self.t.path("Mails", ".admin.uidl")
        with open(index, "rb") as f:
            self.assertEqual(len(f.read().split(b"\r\n")), 7)  # the directory line, five mails, the end
        # The next login takes the listing from the index: the same numbers, sizes and ids.
        p, _ = self.login()
        self.assertEqual(p.uidl()[1], first)
        self.assertEqual([l.split()[1] for l in p.list()[1]], [str(len(m)).encode() for _, m in sorted(
            mails.items(), key=lambda kv: int(kv[0].split(".")[0]))])
        p.quit()
        # A mail replaced as Tolvane's writers do (a complete file renamed in), a damaged index: the ids still
        # come from the files.
        with open(os.path.join(box, "tmp"), "wb") as f:
            f.write(MAIL_A)
        os.rename(os.path.join(box, "tmp"), os.path.join(box, "9.msg"))
        with open(index, "ab") as f:
            f.write(b"10.msg\tbroken\r\n33.msg\t1\t2\t3\tWRONG\r\ncut")
        p, _ = self.login()
        got = p.uidl()[1]
        self.assertEqual(got[1], b"2 tok.a.1")
        self.assertEqual([got[0]] + got[2:], [first[0]] + first[2:])
        p.quit()
        os.remove(index)
        p, _ = self.login()
        self.assertEqual(p.uidl()[1], got)
        p.quit()
        self.assertTrue(os.path.exists(index))

    def test_login_failures_are_damped_after_three(self):
        """The fourth and later refusals on one connection are logged with the client's address (and delayed)."""
        r = Raw(self.port, timeout=30)
        r.line()
        for _ in range(5):
            r.cmd("USER nobody")
            self.assertEqual(r.cmd("PASS x"), "-ERR [AUTH] No permission")
        r.cmd("QUIT")
        r.close()
        log = self.t.log()
        self.assertIn("login failure 4 from 127.0.0.1:", log)
        self.assertIn("login failure 5 from 127.0.0.1:", log)
        self.assertNotIn("login failure 3 from", log)

    def test_apop(self):
        self.t.ctl("account", "passwd", "admin", "apop-secret")
        try:
            p = self.pop()
            self.assertEqual(p.apop("admin", "apop-secret"), b"+OK mailbox locked, 0 messages")
            p.quit()
            p = self.pop()
            with self.assertRaises(poplib.error_proto) as e:
                p.apop("admin", "wrong")
            self.assertEqual(e.exception.args[0], b"-ERR [AUTH] Authentication failed.")
            with self.assertRaises(poplib.error_proto) as e:
                p.apop("nobody", "x")
            self.assertEqual(e.exception.args[0], b"-ERR [AUTH] Authentication failed.")
            p.user("admin")
            with self.assertRaises(poplib.error_proto):
                p.pass_("wrong")
            p.user("admin")  # a refused login forgets the user name
            self.assertEqual(p.pass_("apop-secret"), b"+OK mailbox locked, 0 messages")
            p.quit()
            self.assertNotIn("apop-secret", self.t.log())
        finally:
            self.t.ctl("account", "passwd", "admin", "")

    def test_control_command_and_status(self):
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "2").stdout.strip(), "1")
        p, _ = self.login()
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "2", "2").stdout.strip(), "1")
        p.quit()
        self.assertTrue(wait_for(lambda: self.t.ctl("call", "ControlGetStatus", "2", "2").stdout.strip() == "0"))
        self.assertEqual(self.t.message(4, 0), 0)
        self.assertTrue(self.t.wait_log("Local POP3-server stopped."))
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "2").stdout.strip(), "0")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).recv(1)
        self.assertEqual(self.t.message(4, 1), 0)
        self.assertEqual(self.t.message(4, 1), 0)  # already running: nothing changes
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "2").stdout.strip(), "1")
        self.assertIn("Starting local POP3-server ...", self.t.log())


@unittest.skipUnless(shutil.which("fetchmail"), "fetchmail not installed")
class FetchmailTest(unittest.TestCase):
    def test_fetchmail_downloads_and_deletes_the_mailbox(self):
        port = free_port()
        home = tempfile.mkdtemp(prefix="tolvane-fetchmail-")
        try:
            with Tolvane(INI % (free_port(), port, free_port())) as t:
                t.ctl  # noqa
                mails = {"%d.msg" % i: b"From: f%d@x.invalid\r\nSubject: fetch %d\r\nMessage-ID: <%d@x.invalid>\r\n"
                         b"\r\nbody %d\r\n.leading dot\r\n" % (i, i, i, i) for i in range(1, 21)}
                os.makedirs(t.path("Mails", "admin"))
                put_mails(t, mails)
                t.start()
                self.assertTrue(t.wait_log("Local POP3-server started."))
                out = os.path.join(home, "out.mbox")
                rc = os.path.join(home, "fetchmailrc")
                with open(rc, "w") as f:
                    f.write('set no bouncemail\nset no syslog\n'
                            'poll 127.0.0.1 with service %d protocol pop3 auth password timeout 30\n'
                            '  user "admin" there with password "x" is "tester" here\n'
                            '  options fetchall no rewrite limit 0\n  sslproto \'\'\n'
                            '  mda "sh -c \'cat >> %s; echo ===END=== >> %s\'"\n' % (port, out, out))
                os.chmod(rc, 0o600)
                env = dict(os.environ, FETCHMAILHOME=home, HOME=home)
                r = subprocess.run(["fetchmail", "-f", rc, "--pidfile", os.path.join(home, "pid"), "--nosyslog",
                                    "-N"], env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(out, "rb") as f:
                    got = f.read()
                self.assertEqual(got.count(b"===END==="), 20)
                for i in range(1, 21):
                    self.assertIn(b"Subject: fetch %d" % i, got)
                self.assertIn(b"\n.leading dot", got)
                # fetchmail deletes what it fetched (no "keep"): the mailbox is empty.
                self.assertEqual(os.listdir(t.path("Mails", "admin")), [])
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
