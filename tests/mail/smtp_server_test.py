"""End to end: mail clients (Python's smtplib and raw sockets) hand mail to the local SMTP server of a running
tolvane: local delivery, the mail outbox, failure notices, AUTH LOGIN, SMTP-after-POP3, and the mail read back
through the local POP3 server."""
import base64
import os
import poplib
import re
import smtplib
import threading
import unittest

from raw_lines import Raw
from tolvane_harness import Tolvane, free_port, wait_for

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n"
       "local.autostart.pop3=1\nlocal.autostart.smtp=1\nlocal.timeout.quitdelay=0\nlog.file.refresh=1\n%s")

BODY = "Subject: hello\r\nFrom: <sender@example.org>\r\n\r\nline one\r\n.dot line\r\nend\r\n"


def b64(text):
    return base64.b64encode(text.encode()).decode()


class SmtpServerBase(unittest.TestCase):
    EXTRA = ""

    @classmethod
    def setUpClass(cls):
        cls.pop3, cls.port = free_port(), free_port()
        cls.t = Tolvane(INI % (free_port(), cls.pop3, cls.port, cls.EXTRA))
        cls.t.start()
        assert cls.t.wait_log("Local SMTP-server started."), cls.t.log()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)

    def setUp(self):
        for d in (self.box(), self.outbox()):
            if os.path.isdir(d):
                for name in os.listdir(d):
                    os.remove(os.path.join(d, name))

    def box(self, user="admin"):
        return self.t.path("Mails", user)

    def outbox(self):
        return self.t.path("Mails", "Mail.Out")

    def files(self, d):
        out = []
        if os.path.isdir(d):
            for name in sorted(os.listdir(d)):
                if name.endswith(".msg"):
                    with open(os.path.join(d, name), "rb") as f:
                        out.append(f.read().decode("latin-1"))
        return out

    def raw(self):
        r = Raw(self.port)
        greeting = r.line()
        self.assertTrue(greeting.startswith("220 Tolvane-SMTP, Tolvane Vr. "), greeting)
        return r

    @staticmethod
    def ehlo(r, name="c"):
        """EHLO on a raw connection; the keywords of its reply."""
        lines = [r.cmd("EHLO " + name)]
        while lines[-1].startswith("250-"):
            lines.append(r.line())
        return [l[4:] for l in lines]


class SmtpServerTest(SmtpServerBase):
    def test_local_and_remote_recipient(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            code, features = s.ehlo("client.example")
            self.assertEqual(code, 250)
            self.assertEqual(features.decode().split("\n"), ["localhost", "SIZE 2097152", "8BITMIME", "PIPELINING",
                                                             "ENHANCEDSTATUSCODES", "AUTH LOGIN", "HELP"])
            refused = s.sendmail("<sender@example.org>", ["<admin@localhost>", "<bob@example.com>"], BODY)
            self.assertEqual(refused, {})
        local, = self.files(self.box())
        lines = local.split("\r\n")
        self.assertEqual(lines[0], "Return-Path: <sender@example.org>")
        self.assertRegex(lines[1], r"^X-Tolvane-Info: UIDL=\S+ Received=\d{14}$")
        self.assertRegex(lines[2], r"^Received: from \S+ \(127\.0\.0\.1\) by \S+ \([\d.]+\) $")
        self.assertRegex(lines[3], r"^\twith esmtp ; \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \S+$")
        self.assertRegex(lines[4], r"^X-Posting-Agent: Tolvane/[\d.]+$")
        self.assertTrue(local.endswith(BODY), local)  # the client's dot-stuffing is undone
        out, = self.files(self.outbox())
        self.assertTrue(out.startswith("!MAIL FROM: <sender@example.org>\r\n!RCPT TO: <bob@example.com>\r\n"
                                       "Received: from "), out)
        self.assertNotIn("admin@localhost", out)
        self.assertTrue(out.endswith(BODY))
        self.assertTrue(wait_for(lambda: self.t.ctl("call", "ControlGetStatus", "3", "7").stdout.strip() == "1"))

        # Read back through the POP3 server: the UIDL is the one of the header.
        p = poplib.POP3("127.0.0.1", self.pop3, timeout=10)
        p.user("admin")
        p.pass_("x")
        self.assertEqual(p.stat()[0], 1)
        uidl = re.search(r"UIDL=(\S+)", local).group(1)
        self.assertEqual(p.uidl(1).decode(), "+OK 1 " + uidl)
        self.assertEqual(b"".join(l + b"\r\n" for l in p.retr(1)[1]).decode("latin-1"), local)
        p.quit()

    def test_invalid_recipients_become_failure_notices_unknown_local_ones_are_refused(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            s.helo("client.example")
            self.assertEqual(s.sendmail("a@example.org", ["x@nowhere.invalid", "nobody@localhost"], BODY),
                             {"nobody@localhost": (550, b"Unknown local recipient: nobody@localhost")})
        notices = self.files(self.box())
        self.assertEqual(len(notices), 1)
        self.assertIn("|| Invalid recipient: x@nowhere.invalid\r\n", notices[0])
        for n in notices:
            self.assertRegex(n, r"^Return-Path: <a@example.org>\r\nX-Tolvane-Info: UIDL=\S+ Received=\d{14}\r\n"
                                r"From: local-smtp@notice\.tolvane\.invalid\r\nTo: admin@notice\.tolvane\.invalid\r\n"
                                r"Date: .+\r\nSubject: \[Local SMTP\] Failure notice\r\nMessage-ID: <.+>\r\n\r\n"
                                r"\|\| \[Tolvane\]\r\n\|\| .+\r\n\|\| Undelivered mail follows:\r\n\r\nReceived: from ")
            self.assertIn("\twith smtp ; ", n)
        self.assertEqual(self.files(self.outbox()), [])

    def test_sequences_and_bad_commands(self):
        r = self.raw()
        for cmd, want in (("RCPT TO:<a@b>", "503 Bad sequence of commands (missing FROM)"),
                          ("DATA", "503 Bad sequence of commands (missing RCPT)"),
                          ("HELO", "501 Syntax error (missing domain name)"),
                          ("EHLO   ", "501 Syntax error (missing domain name)"),
                          ("HELO client.example", "250 helo client.example"),
                          ("AUTH LOGIN", "503 Bad sequence of commands (AUTH)"),
                          ("MAIL <a@b>", "504 Command parameter not implemented"),
                          ("MAIL FROM:<a@example.org>", "250 OK"),
                          ("RCPT <admin>", "504 Command parameter not implemented"),
                          ("DATA", "503 Bad sequence of commands (missing RCPT)"),
                          ("RCPT TO:<admin>\n!RCPT TO:<x@example.com>", "504 Command parameter not implemented"),
                          ("VRFY admin", "502 Command not implemented."),
                          ("NOOP", "250 OK"),
                          ("RSET", "250 OK"),
                          ("RCPT TO:<admin>", "503 Bad sequence of commands (missing FROM)")):
            self.assertEqual(r.cmd(cmd), want, cmd)
        self.assertEqual(r.cmd("HELP"), "214-Implemented commands follow:")
        self.assertEqual([r.line() for _ in range(8)][-1], "214 rset")
        self.assertEqual(self.ehlo(r, "client.example")[-2:], ["AUTH LOGIN", "HELP"])
        self.assertEqual(r.cmd("AUTH PLAIN AGFkbWluAHg="), "504 5.5.4 Unrecognized authentication type")
        self.assertEqual(r.cmd("AUTH"), "504 5.5.4 Unrecognized authentication type")
        # 42 bytes are refused, 43 accepted.
        for size, want in ((42, "554 5.3.0 Transaction failed (invalid MAIL/RCPT or DATA)"), (43, "250 2.0.0 OK")):
            self.assertEqual(r.cmd("MAIL FROM:<a@example.org>"), "250 2.1.0 OK")
            self.assertEqual(r.cmd("RCPT TO:<admin>"), "250 2.1.5 OK")
            self.assertEqual(r.cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>")
            text = "Subject: s\r\n\r\n" + "x" * (size - 16) + "\r\n"
            self.assertEqual(len(text), size)
            self.assertEqual(r.cmd(text + "."), want)
            # A mail needs MAIL and RCPT again.
            self.assertEqual(r.cmd("DATA"), "503 5.5.1 Bad sequence of commands (missing RCPT)")
        self.assertEqual(r.cmd("QUIT"), "221 2.0.0 closing connection - goodbye!")
        r.close()
        self.assertEqual(len(self.files(self.box())), 1)

    def test_disconnect_in_the_middle_of_data_stores_nothing(self):
        r = self.raw()
        r.cmd("HELO c")
        r.cmd("MAIL FROM:<a@example.org>")
        r.cmd("RCPT TO:<admin>")
        r.cmd("RCPT TO:<bob@example.com>")
        self.assertEqual(r.cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>")
        r.s.sendall(BODY.encode() * 20)
        r.close()
        self.assertTrue(wait_for(lambda: self.t.ctl("call", "ControlGetStatus", "2", "3").stdout.strip() == "0"))
        self.assertEqual(self.files(self.box()) + self.files(self.outbox()), [])

    def test_control_command_and_status(self):
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "3").stdout.strip(), "1")
        r = self.raw()
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "2", "3").stdout.strip(), "1")
        r.cmd("QUIT")
        r.close()
        self.assertEqual(self.t.message(5, 0), 0)
        self.assertTrue(self.t.wait_log("Local SMTP-server stopped."))
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "3").stdout.strip(), "0")
        self.assertEqual(self.t.message(5, 1), 0)
        self.assertEqual(self.t.ctl("call", "ControlGetStatus", "1", "3").stdout.strip(), "1")
        self.raw().close()

    def test_outbox_failure_after_a_local_copy_notifies_the_administrator(self):
        os.rmdir(self.outbox())
        with open(self.outbox(), "w") as f:  # the outbox cannot take files
            f.write("in the way")
        try:
            with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
                s.helo("c")
                self.assertEqual(s.sendmail("<a@example.org>", ["<admin>", "<bob@example.com>"], BODY), {})
                # Only remote recipients: nothing is stored, the client is told.
                with self.assertRaises(smtplib.SMTPDataError) as e:
                    s.sendmail("<a@example.org>", ["<carol@example.com>"], BODY)
                self.assertEqual(e.exception.smtp_error, b"Transaction failed (couldn't save in mail.out)")
        finally:
            os.remove(self.outbox())
            os.mkdir(self.outbox())
        copies = self.files(self.box())
        self.assertEqual(len(copies), 2)
        notice = [c for c in copies if "Failure notice" in c]
        self.assertEqual(len(notice), 1)
        self.assertIn("|| Couldn't store mail for: <bob@example.com>\r\n", notice[0])
        self.assertIn("Couldn't store mail for: <bob@example.com>", self.t.log())


class SmtpExtensionsTest(SmtpServerBase):
    EXTRA = "local.limit.textsize.smtp=5000\nlocal.limit.recipients.smtp=3\nlocal.limit.connections.perip=3\n"

    def test_size_is_announced_and_a_mail_above_it_refused_at_mail_from(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            s.ehlo("c")
            self.assertEqual(s.esmtp_features["size"], "5000")
            for feature in ("8bitmime", "pipelining", "enhancedstatuscodes"):
                self.assertIn(feature, s.esmtp_features)
            # smtplib sends SIZE= itself when the server offers it.
            with self.assertRaises(smtplib.SMTPSenderRefused) as e:
                s.sendmail("<a@example.org>", ["<admin>"], BODY + "x" * 6000)
            self.assertEqual(e.exception.smtp_code, 552)
            self.assertEqual(s.sendmail("<a@example.org>", ["<admin>"], BODY, mail_options=["BODY=8BITMIME"]), {})
        mail, = self.files(self.box())
        self.assertTrue(mail.startswith("Return-Path: <a@example.org>\r\n"), mail[:80])  # no parameters

    def test_mail_and_rcpt_parameters(self):
        r = self.raw()
        self.ehlo(r)
        for cmd, want in (("MAIL FROM:<a@b> SIZE=abc", "501 5.5.4 Syntax error in parameters (SIZE)"),
                          ("MAIL FROM:<a@b> SIZE=", "501 5.5.4 Syntax error in parameters (SIZE)"),
                          ("MAIL FROM:<a@b> SIZE=99999999999999999999", "501 5.5.4 Syntax error in parameters (SIZE)"),
                          ("MAIL FROM:<a@b> SIZE=5001", "552 5.3.4 Message size exceeds fixed maximum message size"),
                          ("MAIL FROM:<a@b> BODY=BINARYMIME", "501 5.5.4 Syntax error in parameters (BODY)"),
                          ("MAIL FROM:<a@b> XFOO=1", "555 5.5.4 MAIL FROM parameters not recognized or not implemented"),
                          ("MAIL FROM:<a@b", "504 5.5.4 Command parameter not implemented"),
                          ("MAIL FROM:<a@b> SIZE=5000 BODY=7bit AUTH=<>", "250 2.1.0 OK"),
                          ("RCPT TO:<admin> NOTIFY=NEVER", "555 5.5.4 RCPT TO parameters not recognized or not implemented"),
                          ("RCPT TO:<nobody@localhost>", "550 5.1.1 Unknown local recipient: nobody@localhost")):
            self.assertEqual(r.cmd(cmd), want, cmd)
        r.close()

    def test_recipient_limit_and_a_recipient_named_twice(self):
        r = self.raw()
        r.cmd("HELO c")
        self.assertEqual(r.cmd("MAIL FROM:<a@example.org>"), "250 OK")
        for rcpt, want in (("<admin>", "250 OK"), ("<ADMIN>", "250 OK"), (" admin", "250 OK"),
                           ("<b@example.com>", "250 OK"), ("<c@example.com>", "250 OK"),
                           ("<d@example.com>", "452 Too many recipients"), ("<b@example.com>", "250 OK")):
            self.assertEqual(r.cmd("RCPT TO:" + rcpt), want, rcpt)
        self.assertEqual(r.cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>")
        self.assertEqual(r.cmd(BODY + "."), "250 OK")
        r.close()
        self.assertEqual(len(self.files(self.box())), 1)  # admin named three times gets one copy
        out, = self.files(self.outbox())
        self.assertIn("!RCPT TO: <b@example.com>\r\n!RCPT TO: <c@example.com>\r\nReceived", out)

    def test_connections_per_address(self):
        served = [self.raw() for _ in range(3)]
        extra = Raw(self.port)
        self.assertEqual(extra.line(), "421 Service temporarily unavailable")
        extra.close()
        p = Raw(self.pop3)  # each server counts on its own
        self.assertTrue(p.line().startswith("+OK "))
        p.close()
        self.assertEqual(served[0].cmd("NOOP"), "250 OK")
        for r in served:
            r.close()
        self.assertTrue(wait_for(lambda: self.t.ctl("call", "ControlGetStatus", "2", "3").stdout.strip() == "0"))
        self.raw().close()


class LogFilterTest(SmtpServerBase):
    def test_control_bytes_in_commands_do_not_forge_log_lines(self):
        """Before any login, both mail servers log a command with a bare LF in it as one line."""
        for port, cmd in ((self.port, "NOOP x\nFORGED-SMTP line"), (self.pop3, "NOOP x\nFORGED-POP3 line"),
                          (self.pop3, "PASS x\nFORGED-PASS line"), (self.pop3, "XYZZ\rFORGED-CR line")):
            r = Raw(port)
            r.line()
            r.cmd(cmd)
            r.close()
        self.assertTrue(self.t.wait_log("XYZZ?FORGED-CR line"))
        log = self.t.log()
        self.assertIn("> NOOP x?FORGED-SMTP line", log)
        self.assertIn("> NOOP x?FORGED-POP3 line", log)
        self.assertNotIn("FORGED-PASS", log)
        for line in re.split(r"\r\n|\r|\n", log):
            self.assertFalse(line.startswith("FORGED"), line)


class SmtpAuthTest(SmtpServerBase):
    EXTRA = "local.authreq.esmtp=1\nlocal.smtp.sasl=LOGIN PLAIN\n"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.t.ctl("account", "passwd", "admin", "s3cret")
        cls.t.ctl("account", "add", "nosend")
        cls.t.ctl("account", "passwd", "nosend", "pw")

    def test_auth_required_before_mail(self):
        r = self.raw()
        self.ehlo(r)
        self.assertEqual(r.cmd("MAIL FROM:<a@example.org>"), "530 5.7.0 Authentication required")
        self.assertEqual(r.cmd("AUTH PLAIN AGFkbWluAHMzY3JldA=="), "535 5.7.8 Authentication failed.")  # listed only
        # The dialogue without an initial response.
        self.assertEqual(r.cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6")
        self.assertEqual(r.cmd(b64("admin")), "334 UGFzc3dvcmQ6")
        self.assertEqual(r.cmd(b64("wrong")), "535 5.7.8 Authentication failed.")
        self.assertEqual(r.cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6")
        self.assertEqual(r.cmd("!!garbage**"), "334 UGFzc3dvcmQ6")
        self.assertEqual(r.cmd("%%%"), "535 5.7.8 Authentication failed.")
        # An account without the sending right is refused even with its password.
        self.assertEqual(r.cmd("AUTH LOGIN " + b64("nosend")), "334 UGFzc3dvcmQ6")
        self.assertEqual(r.cmd(b64("pw")), "535 5.7.8 Authentication failed.")
        self.assertEqual(r.cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6")
        self.assertEqual(r.cmd(b64("admin")), "334 UGFzc3dvcmQ6")
        self.assertEqual(r.cmd(b64("s3cret")), "235 2.7.0 Authentication successful.")
        self.assertEqual(r.cmd("MAIL FROM:<a@example.org>"), "250 2.1.0 OK")
        r.cmd("QUIT")
        r.close()
        log = self.t.log()
        self.assertNotIn(b64("s3cret"), log)
        self.assertNotIn(b64("nosend"), log)

    def test_auth_login_answers_sent_with_the_command(self):
        """A client that sends both answers in the write of AUTH LOGIN is answered at once; "*" cancels."""
        r = self.raw()
        self.ehlo(r)
        r.s.sendall(("AUTH LOGIN\r\n%s\r\n%s\r\nNOOP\r\n" % (b64("admin"), b64("s3cret"))).encode())
        self.assertEqual([r.line() for _ in range(4)],
                         ["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 2.7.0 Authentication successful.",
                          "250 2.0.0 OK"])
        r.close()
        r = self.raw()
        self.ehlo(r)
        r.s.sendall(("AUTH LOGIN %s\r\n*\r\nAUTH LOGIN\r\n*\r\n" % b64("admin")).encode())
        self.assertEqual([r.line() for _ in range(4)],
                         ["334 UGFzc3dvcmQ6", "501 5.0.0 Authentication cancelled", "334 VXNlcm5hbWU6",
                          "501 5.0.0 Authentication cancelled"])
        self.assertEqual(r.cmd("MAIL FROM:<a@example.org>"), "530 5.7.0 Authentication required")
        r.close()

    def test_smtplib_login_with_initial_response(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            with self.assertRaises(smtplib.SMTPSenderRefused):
                s.sendmail("<a@example.org>", ["<admin>"], BODY)
            self.assertEqual(s.login("admin", "s3cret"), (235, b"2.7.0 Authentication successful."))
            self.assertEqual(s.sendmail("<a@example.org>", ["<admin>"], BODY), {})
        self.assertEqual(len(self.files(self.box())), 1)
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                s.login("admin", "wrong")


class SmtpAfterPop3Test(SmtpServerBase):
    EXTRA = "local.authreq.smtp=1\n"

    def test_pop3_login_opens_the_smtp_server_for_the_address(self):
        r = Raw(self.port)
        self.assertEqual(r.line(), "500 Permission denied (not authorized by POP3)")
        with self.assertRaises((EOFError, ConnectionError)):
            r.line()
        r.close()
        p = poplib.POP3("127.0.0.1", self.pop3, timeout=10)
        p.user("admin")
        p.pass_("x")
        p.quit()
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            s.helo("c")
            self.assertEqual(s.sendmail("<a@example.org>", ["<admin>"], BODY), {})
        self.assertEqual(len(self.files(self.box())), 1)


class SmtpLimitTest(SmtpServerBase):
    EXTRA = "local.limit.textsize.smtp=2000\n"

    def test_data_over_the_size_limit_is_refused_and_nothing_stored(self):
        r = self.raw()
        r.cmd("HELO c")
        r.cmd("MAIL FROM:<a@example.org>")
        r.cmd("RCPT TO:<admin>")
        r.cmd("DATA")
        r.s.sendall(b"Subject: big\r\n\r\n" + b"y" * 70 + b"\r\n" * 1 + (b"z" * 70 + b"\r\n") * 40 + b".\r\n")
        self.assertEqual(r.line(), "554 Transaction failed (textsize-limit exceeded)")
        r.close()
        r = self.raw()
        r.s.sendall(b"HELO " + b"h" * 1500 + b"\r\n")
        self.assertEqual(r.line(), "552 Linelength-limit exceeded")
        r.close()
        # An over-long line in the data is answered by the data handler, then the connection ends; the server
        # goes on.
        r = self.raw()
        r.cmd("HELO c")
        r.cmd("MAIL FROM:<a@example.org>")
        r.cmd("RCPT TO:<admin>")
        r.cmd("DATA")
        r.s.sendall(b"Subject: long\r\n\r\n" + b"w" * 1500 + b"\r\n.\r\n")
        self.assertEqual(r.line(), "554 Transaction failed (linelength-limit exceeded)")
        with self.assertRaises((EOFError, ConnectionError)):
            for _ in range(5):
                r.line()
        r.close()
        self.assertEqual(self.files(self.box()), [])
        r = self.raw()
        self.assertEqual(r.cmd("NOOP"), "250 OK")
        r.close()


class ConnectionLimitTest(SmtpServerBase):
    EXTRA = "local.limit.connections.smtp=2\nlocal.limit.connections.pop3=2\n"

    def test_connections_beyond_the_limit_are_turned_away(self):
        for port, greeting, busy, noop in (
                (self.port, "220 ", "421 Service temporarily unavailable", "250 OK"),
                (self.pop3, "+OK ", "-ERR Service temporarily unavailable", "-ERR Authentication required")):
            served = [Raw(port), Raw(port)]
            for r in served:
                self.assertTrue(r.line().startswith(greeting))
            extra = Raw(port)
            self.assertEqual(extra.line(), busy)
            with self.assertRaises((EOFError, ConnectionError)):
                extra.line()
            extra.close()
            self.assertEqual(served[0].cmd("NOOP"), noop)  # the served ones go on
            for r in served:
                r.close()


class SmtpCrashTest(unittest.TestCase):
    def test_acknowledged_mail_survives_kill_9(self):
        pop3, port = free_port(), free_port()
        with Tolvane(INI % (free_port(), pop3, port, "")) as t:
            t.start()
            self.assertTrue(t.wait_log("Local SMTP-server started."))
            with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
                s.helo("c")
                for i in range(20):
                    self.assertEqual(s.sendmail("<a@example.org>", ["<admin>", "<bob@example.com>"],
                                                BODY.replace("hello", "mail %d" % i)), {})
                # One more mail is cut off in the middle of its text by the kill.
                s.mail("<a@example.org>")
                s.rcpt("<admin>")
                s.putcmd("DATA")
                s.getreply()
                s.send(BODY.encode())
                t.proc.kill()
                t.proc.wait(10)
            for d in (t.path("Mails", "admin"), t.path("Mails", "Mail.Out")):
                names = [n for n in os.listdir(d) if n.endswith(".msg")]
                self.assertEqual(len(names), 20, d)
                for n in names:
                    with open(os.path.join(d, n), "rb") as f:
                        self.assertTrue(f.read().endswith(b"end\r\n"), n)
            # The killed process left its socket and log behind; the harness waits for new ones.
            os.remove(t.path("tolvane.sock"))
            os.rename(t.path("Logs", "0.log"), t.path("Logs", "killed.log"))
            t.start()
            self.assertTrue(t.wait_log("Local POP3-server started."))
            p = poplib.POP3("127.0.0.1", pop3, timeout=10)
            p.user("admin")
            p.pass_("x")
            self.assertEqual(p.stat()[0], 20)
            p.quit()

    def test_mail_acknowledged_by_parallel_sessions_survives_kill_9(self):
        """Sessions that hand in mail side by side share the syncs; every mail answered 250 is there afterwards."""
        pop3, port = free_port(), free_port()
        with Tolvane(INI % (free_port(), pop3, port, "")) as t:
            t.start()
            self.assertTrue(t.wait_log("Local SMTP-server started."))
            acked, lock = [], threading.Lock()

            def session(k):
                try:
                    with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
                        s.helo("c%d" % k)
                        for i in range(200):
                            subject = "parallel %d-%d" % (k, i)
                            if s.sendmail("<a@example.org>", ["<admin>"], BODY.replace("hello", subject)) == {}:
                                with lock:
                                    acked.append(subject)
                except (OSError, smtplib.SMTPException):
                    pass  # the kill ends the session

            threads = [threading.Thread(target=session, args=(k,)) for k in range(8)]
            for th in threads:
                th.start()
            wait_for(lambda: len(acked) >= 80, timeout=30)
            t.proc.kill()
            t.proc.wait(10)
            for th in threads:
                th.join(30)
            with lock:
                answered = list(acked)
            self.assertGreaterEqual(len(answered), 80)
            box = t.path("Mails", "admin")
            stored = []
            for n in os.listdir(box):
                if n.endswith(".msg"):
                    with open(os.path.join(box, n), "rb") as f:
                        text = f.read().decode("latin-1")
                    self.assertTrue(text.endswith("end\r\n"), n)
                    stored.append(re.search(r"^Subject: (.*)$", text, re.M).group(1).strip())
            self.assertEqual(len(stored), len(set(stored)))
            self.assertLessEqual(set(answered), set(stored))


if __name__ == "__main__":
    unittest.main()
