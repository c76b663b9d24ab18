"""End to end: the mail outbox of a running tolvane sent through remote SMTP servers: Postfix's smtp-sink (the
envelope as it arrives, refusals, a silent DATA, a dropped connection) and a scripted server (one recipient
refused and retried, AUTH LOGIN). Mail enters the outbox through tolvane's own local SMTP server."""
import base64
import glob
import os
import re
import shutil
import smtplib
import socket
import subprocess
import tempfile
import threading
import unittest

import dovecot_peer
from tolvane_harness import Tolvane, free_port, wait_for

SINK = "/usr/sbin/smtp-sink"

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n"
       "local.autostart.pop3=0\nlocal.autostart.smtp=1\nlocal.timeout.quitdelay=0\nremote.timeout.connect=10\n"
       "remote.timeout.command=%d\nlog.file.mask=FFFF\n%s")

BODY = "Subject: hello\r\nFrom: <bob@example.org>\r\n\r\nline one\r\n.\r\n.dot line\r\nend\r\n"


def ini(timeout=10, extra=""):
    return INI % (free_port(), free_port(), free_port(), timeout, extra)


class Sink:
    """A private smtp-sink on a free loopback port: -v shows each command as it arrives, -d keeps each mail."""

    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="tolvane-sink-")
        self.port = free_port()
        self.err = open(os.path.join(self.dir, "stderr.txt"), "wb")
        user = ["-u", "root"] if os.geteuid() == 0 else []
        self.proc = subprocess.Popen([SINK, "-v", *user, "-d", os.path.join(self.dir, "mail-%M."), *args,
                                      "127.0.0.1:%d" % self.port, "10"], stdout=subprocess.DEVNULL, stderr=self.err)
        ok = wait_for(lambda: self._listening() or self.proc.poll() is not None, 10) and self.proc.poll() is None
        if not ok:
            self._end()
            text = self.log()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError("smtp-sink did not start: " + text)

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def log(self):
        with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
            return f.read().decode("latin-1")

    def commands(self):
        """The client's command lines in arrival order (the probe connection of the start sends none)."""
        out = []
        for line in self.log().splitlines():
            m = re.match(r"^\S*smtp-sink: ([A-Z]{4}\b.*|\.)$", line)
            if m:
                out.append(m.group(1))
        return out

    def mails(self):
        return [open(p, "rb").read().decode("latin-1") for p in sorted(glob.glob(os.path.join(self.dir, "mail-*")))]

    def __enter__(self):
        return self

    def _end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.err.close()

    def __exit__(self, *exc):
        self._end()
        shutil.rmtree(self.dir, ignore_errors=True)


class Scripted:
    """A scripted SMTP server: `answer(command)` gives the reply ("" for "250 ok"); DATA gets 354 and the text is
    read up to "."; every command and mail text is recorded. One connection at a time, all bounded in time."""

    def __init__(self, answer=None):
        self.answer = answer or (lambda cmd: "")
        self.commands, self.mails = [], []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    self._serve(conn.makefile("rb"), conn)
                except OSError:
                    pass

    def _serve(self, f, conn):
        conn.sendall(b"220-fake.example ESMTP\r\n220 ready\r\n")
        for _ in range(1000):
            line = f.readline()
            if not line:
                return
            cmd = line.decode("latin-1").rstrip("\r\n")
            self.commands.append(cmd)
            reply = self.answer(cmd)
            if reply:
                conn.sendall(reply.encode("latin-1"))
            elif cmd == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            elif cmd == "DATA":
                conn.sendall(b"354 go ahead\r\n")
                text = []
                for _ in range(100000):
                    l = f.readline()
                    if not l or l == b".\r\n":
                        break
                    text.append(l.decode("latin-1"))
                self.mails.append("".join(text))
                conn.sendall(b"250 queued\r\n")
            else:
                conn.sendall(b"250 ok\r\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join(10)
        self.sock.close()


def b64(text):
    return base64.b64encode(text.encode()).decode()


class SendBase(unittest.TestCase):
    def tolvane(self, timeout=10, extra=""):
        t = Tolvane(ini(timeout, extra))
        t.start()
        self.assertTrue(t.wait_log("Local SMTP-server started."), t.log())
        t.ctl("account", "add", "bob")
        t.ctl("account", "set", "bob", "Mailbox", "1")
        t.ctl("account", "set", "bob", "MailAddr", "bob@example.org")
        return t

    def submit(self, t, recipients, sender="<bob@example.org>", body=BODY):
        """Hands a mail to the local SMTP server; the remote recipients go into the outbox."""
        port = int(re.search(r"local\.port\.smtp=(\d+)", open(t.path("Tolvane.ini")).read()).group(1))
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
            s.helo("client.example")
            self.assertEqual(s.sendmail(sender, recipients, body), {})

    def outbox(self, t):
        d = t.path("Mails", "Mail.Out")
        return sorted(n for n in os.listdir(d) if not n.startswith("."))

    def mailbox(self, t, user):
        d = t.path("Mails", user)
        out = []
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if name.endswith(".msg"):
                with open(os.path.join(d, name), "rb") as f:
                    out.append(f.read().decode("latin-1"))
        return out

    def mail_out_log(self, t):
        try:
            with open(t.path("Logs", "MailOut.log"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def use_smtp_server(self, t, port, server_ini):
        """Makes 127.0.0.1,port the only SMTP server, with `server_ini` as its "Server.ini", and reloads."""
        with open(t.path("SrvSMTP.hst"), "w", newline="") as f:
            f.write("127.0.0.1,%d\r\n" % port)
        t.message(9, 1)
        os.makedirs(t.path("Server", "127.0.0.1"), exist_ok=True)
        with open(t.path("Server", "127.0.0.1", "Server.ini"), "w", newline="") as f:
            f.write(server_ini)

    def send(self, t, port, *more, method="ControlRunSendMail", end="{sendmail 127.0.0.1} End"):
        ends = t.log().count(end)
        r = t.ctl("call", method, "127.0.0.1", str(port), *more)
        self.assertEqual(r.stdout.strip(), "1")
        self.assertTrue(wait_for(lambda: t.log().count(end) > ends, 60), t.log()[-5000:])


@unittest.skipUnless(os.path.exists(SINK), "postfix is not installed (%s missing)" % SINK)
class SinkTest(SendBase):
    def test_delivery_sender_selection_and_the_envelope_as_it_arrives(self):
        with Sink() as sink, self.tolvane() as t:
            self.submit(t, ["<carol@remote.example>", "<dave@remote.example>"])
            # A file as an older client left it: addresses without angle brackets.
            with open(t.path("Mails", "Mail.Out", "900.msg"), "wb") as f:
                f.write(b"!MAIL FROM: other@example.net\r\n!RCPT TO: erin@remote.example\r\n"
                        b"Subject: plain\r\n\r\nbody\r\n")
            self.assertEqual(len(self.outbox(t)), 2)

            self.send(t, sink.port, "^<nobody@")
            self.assertIn("No mails to send.", t.log())
            self.assertIn("From-Match(^<nobody@,<bob@example.org>) failed", t.log())
            self.assertEqual(len(self.outbox(t)), 2)
            self.assertEqual(sink.commands(), [])

            self.send(t, sink.port, "BOB@example")  # only bob's mail, matched without regard to case
            self.assertEqual(self.outbox(t), ["900.msg"])
            self.send(t, sink.port, ".*")
            self.assertEqual(self.outbox(t), [], t.log()[-5000:])

            cmds = sink.commands()
            self.assertIn("MAIL FROM:<bob@example.org>", cmds)
            self.assertIn("RCPT TO:<carol@remote.example>", cmds)
            self.assertIn("RCPT TO:<dave@remote.example>", cmds)
            self.assertIn("MAIL FROM:<other@example.net>", cmds)
            self.assertIn("RCPT TO:<erin@remote.example>", cmds)
            self.assertFalse([c for c in cmds if c.startswith(("MAIL FROM: ", "RCPT TO: "))], cmds)
            first, = [m for m in sink.mails() if "<bob@" in m]
            second, = [m for m in sink.mails() if "<other@" in m]
            self.assertIn("\nX-Mail-Args: <bob@example.org>\nX-Rcpt-Args: <carol@remote.example>\n"
                          "X-Rcpt-Args: <dave@remote.example>\n", first)
            # The text arrives as stored, the lone dot and the dot line unstuffed again by the peer.
            self.assertTrue(first.endswith(BODY.replace("\r\n", "\n") + "\n"), first)
            self.assertNotIn("!MAIL", first)
            self.assertIn("\nX-Mail-Args: <other@example.net>\nX-Rcpt-Args: <erin@remote.example>\n", second)
            log = self.mail_out_log(t)
            self.assertEqual(log.count("Result=250 OK."), 2, log)
            self.assertRegex(log, r"^\d{14} File=\d+\.msg Server=127\.0\.0\.1,%d Result=250 OK\.\r\n" % sink.port)
            self.assertEqual(self.mailbox(t, "bob"), [])

    def test_refused_sender_resets_and_the_next_file_goes_over_the_same_connection(self):
        with Sink("-f", "MAIL") as sink, self.tolvane(extra="sendmail.connections=1\n") as t:
            self.submit(t, ["<carol@remote.example>"])
            self.submit(t, ["<dave@remote.example>"])
            first, second = self.outbox(t)
            self.send(t, sink.port)
            self.assertEqual(self.outbox(t), sorted([first.replace(".msg", "-1.msg"), second.replace(".msg", "-1.msg")]))
            cmds = sink.commands()
            self.assertEqual([c for c in cmds if c.split()[0] in ("EHLO", "HELO", "MAIL", "RSET", "QUIT")],
                             [cmds[0], "MAIL FROM:<bob@example.org>", "RSET", "MAIL FROM:<bob@example.org>", "RSET",
                              "QUIT"])
            self.assertEqual(t.log().count("Connecting ..."), 1)
            self.assertEqual(self.mail_out_log(t).count("Result=992 Aborted due to errors."), 2)
            # The sender was refused, so the notices reach the administrator.
            self.assertEqual(self.mailbox(t, "bob"), [])
            notices = self.mailbox(t, "admin")
            self.assertEqual(len(notices), 2, t.log()[-4000:])
            for n in notices:
                self.assertIn("Subject: [Tolvane] Mail-delivery failed!\r\n", n)
                self.assertIn("The following mail could not be delivered to any or all recipients:\r\n\r\n> ", n)
                self.assertIn("Delivery-results:\r\n\r\n| MAIL FROM:<bob@example.org>\r\n"
                              "| -> 500 5.3.0 Error: command failed\r\n\r\nHeader-lines of undelivered mail:\r\n\r\n"
                              "| !MAIL FROM: <bob@example.org>\r\n| !RCPT TO: <", n)

    def test_lost_connections_stop_the_run(self):
        cases = [  # smtp-sink options, what the log says, the remote timeout, who gets the notice
            # smtp-sink holds the replies of a pipelined envelope until it has answered DATA: no reply even to
            # MAIL, so the sender is not known and the notice reaches the administrator
            (("-w", "5"), "SendMail aborted: MAIL FROM:<bob@example.org> -> Timeout (127.0.0.1)", 1, "admin"),
            (("-q", "."), "SendMail aborted: \".\" (end of data) -> Timeout (127.0.0.1)", 10, "bob"),
            (("-Q", "RCPT"), "SendMail aborted: RCPT TO:<carol@remote.example> -> 421", 10, "bob"),
        ]
        for args, text, timeout, noticed in cases:
            with self.subTest(args=args), Sink(*args) as sink, \
                    self.tolvane(timeout, extra="sendmail.connections=1\n") as t:
                self.submit(t, ["<carol@remote.example>"])
                self.submit(t, ["<dave@remote.example>"])
                first, second = self.outbox(t)
                stored = open(t.path("Mails", "Mail.Out", first), "rb").read()
                self.send(t, sink.port)
                self.assertIn(text, t.log())
                # The first keeps its envelope under its next name; the second waits for the next run.
                self.assertEqual(self.outbox(t), sorted([first.replace(".msg", "-1.msg"), second]))
                self.assertEqual(open(t.path("Mails", "Mail.Out", first.replace(".msg", "-1.msg")), "rb").read(),
                                 stored)
                self.assertIn("Result=993 Timeout or unrecoverable error.", self.mail_out_log(t))
                self.assertEqual(len(self.mailbox(t, noticed)), 1)

    def test_parallel_connections_send_each_file_once(self):
        with Sink() as sink, self.tolvane(extra="sendmail.connections=4\n") as t:
            for i in range(24):
                self.submit(t, ["<r%d@remote.example>" % i], body=BODY.replace("hello", "mail %d" % i))
            self.send(t, sink.port)
            self.assertEqual(self.outbox(t), [])
            mails = sink.mails()
            self.assertEqual(len(mails), 24)
            self.assertEqual(sorted(m.split("Subject: ")[1].splitlines()[0] for m in mails),
                             sorted("mail %d" % i for i in range(24)))
            self.assertEqual(sum(1 for c in sink.commands() if c.startswith("EHLO")), 4)
            self.assertEqual(self.mail_out_log(t).count("Result=250 OK."), 24)

    def test_last_attempt_gives_the_mail_up(self):
        with Sink("-f", "RCPT") as sink, self.tolvane(extra="sendmail.attempts.max=1\n") as t:
            self.submit(t, ["<carol@remote.example>"])
            name, = self.outbox(t)
            self.send(t, sink.port)
            err = name.replace(".msg", "-0.err")
            self.assertEqual(self.outbox(t), [err])
            self.assertIn("SendMail aborted: No valid recipients!", t.log())
            self.assertIn("Result=999 Delivery failed; no further attempts.", self.mail_out_log(t))
            self.assertIn("Subject: [Tolvane] Mail-delivery failed!", self.mailbox(t, "bob")[0])
            aborted = [m for m in self.mailbox(t, "admin") if "Mail-delivery aborted!" in m]
            self.assertEqual(len(aborted), 1)
            self.assertIn("After 1 attempts, an undeliverable mail was renamed to:\r\n\r\n> %s\r\n\r\n"
                          "This file will NOT be deleted or sent out again by Tolvane.\r\n"
                          % t.path("Mails", "Mail.Out", err), aborted[0])
            connects = sink.log().count("connect (")
            self.send(t, sink.port)  # the ".err" file is never sent again
            self.assertEqual(sink.log().count("connect ("), connects)

    def test_control_run_mail_uses_the_configured_server_the_filter_accepts(self):
        with Sink() as sink, self.tolvane() as t:
            dead = free_port()
            with open(t.path("SrvSMTP.hst"), "w", newline="") as f:
                f.write("127.0.0.1,%d\r\n127.0.0.1,%d\r\n" % (dead, sink.port))
            t.message(9, 1)  # reload the lists
            # An empty outbox: no connection at all.
            connects = sink.log().count("connect (")
            self.assertEqual(t.ctl("call", "ControlRunMail").stdout.strip(), "1")
            self.assertTrue(wait_for(lambda: "{pop3/smtp *} End" in t.log(), 30))
            self.assertIn("{pop3/smtp *} No mails to send.", t.log())
            self.assertEqual(sink.log().count("connect ("), connects)

            self.submit(t, ["<carol@remote.example>"])
            self.assertEqual(t.ctl("call", "ControlRunMail", "127.0.0.1,%d" % sink.port).stdout.strip(), "1")
            self.assertTrue(wait_for(lambda: "{pop3/smtp 127.0.0.1} End" in t.log(), 30), t.log()[-4000:])
            self.assertIn("{smtp to 127.0.0.1} Send mail \"", t.log())
            self.assertEqual(self.outbox(t), [])
            self.assertEqual(len(sink.mails()), 1)
            self.assertIn("Server=127.0.0.1,%d Result=250 OK." % sink.port, self.mail_out_log(t))

    @unittest.skipUnless(dovecot_peer.available()[0], dovecot_peer.available()[1])
    def test_control_run_mail_fetches_then_sends(self):
        with dovecot_peer.Dovecot() as dv, Sink() as sink, self.tolvane() as t:
            dv.seed([dovecot_peer.make_mail(1, subject="fetched one")])
            dv.start()
            with open(t.path("SrvPOP3.hst"), "w", newline="") as f:
                f.write("127.0.0.1,%d\r\n" % dv.port)
            with open(t.path("SrvSMTP.hst"), "w", newline="") as f:
                f.write("127.0.0.1,%d\r\n" % sink.port)
            t.message(9, 1)
            t.ctl("call", "ControlSetLogin", "127.0.0.1", dv.user, dv.password)
            self.submit(t, ["<carol@remote.example>"])
            self.assertEqual(t.ctl("call", "ControlRunMail").stdout.strip(), "1")
            self.assertTrue(wait_for(lambda: "{pop3/smtp *} End" in t.log(), 60), t.log()[-4000:])
            self.assertTrue(any("Subject: fetched one" in m for m in self.mailbox(t, "admin")), t.log()[-4000:])
            self.assertIn("{pop3 from 127.0.0.1} Connecting ...", t.log())
            self.assertLess(t.log().index("{pop3 from 127.0.0.1}"), t.log().index("{smtp to 127.0.0.1}"))
            self.assertEqual(self.outbox(t), [])
            self.assertEqual(len(sink.mails()), 1)


class ScriptedTest(SendBase):
    def test_one_recipient_refused_is_retried_alone(self):
        refuse = {"on": True}

        def answer(cmd):
            return "450 4.2.1 mailbox busy\r\n" if refuse["on"] and cmd == "RCPT TO:<bad@remote.example>" else ""

        with Scripted(answer) as srv, self.tolvane() as t:
            self.submit(t, ["<good@remote.example>", "<bad@remote.example>"])
            name, = self.outbox(t)
            self.send(t, srv.port)
            retry = name.replace(".msg", "-1.msg")
            self.assertEqual(self.outbox(t), [retry])
            text = open(t.path("Mails", "Mail.Out", retry), "rb").read().decode("latin-1")
            self.assertTrue(text.startswith("!MAIL FROM: <bob@example.org>\r\n!X-OK: RCPT TO: <good@remote.example>\r\n"
                                            "!RCPT TO: <bad@remote.example>\r\nReceived: "), text)
            self.assertEqual(text.count("!X-OK:"), 1)
            self.assertEqual(len(srv.mails), 1)
            self.assertIn("Result=991 Invalid recipient.", self.mail_out_log(t))
            notice, = self.mailbox(t, "bob")
            self.assertIn("| RCPT TO:<bad@remote.example>\r\n| -> 450 4.2.1 mailbox busy\r\n", notice)

            refuse["on"] = False
            srv.commands.clear()
            self.send(t, srv.port)
            self.assertEqual(self.outbox(t), [])
            self.assertEqual([c for c in srv.commands if c.startswith("RCPT")], ["RCPT TO:<bad@remote.example>"])
            self.assertEqual(len(srv.mails), 2)
            self.assertIn("Result=250 OK.", self.mail_out_log(t))

    def test_permanent_refusals_are_final_and_the_others_get_the_mail(self):
        # Any 5xx refuses that recipient for good (554 is how Postfix rejects), with one notice; a mail whose
        # every recipient is refused for good is given up at once.
        for code, recipients, delivered in ((554, ["<good@remote.example>", "<bad@remote.example>"], 1),
                                            (550, ["<good@remote.example>", "<bad@remote.example>"], 1),
                                            (554, ["<bad@remote.example>"], 0)):
            with self.subTest(code=code, recipients=recipients):
                def answer(cmd, code=code):
                    return "%d 5.7.1 rejected\r\n" % code if cmd == "RCPT TO:<bad@remote.example>" else ""

                with Scripted(answer) as srv, self.tolvane() as t:
                    self.submit(t, recipients)
                    name, = self.outbox(t)
                    self.send(t, srv.port)
                    self.assertEqual(len(srv.mails), delivered)
                    if delivered:
                        self.assertEqual(self.outbox(t), [])
                        self.assertEqual(os.listdir(t.path("Mails", "Mail.Out")), [])
                    else:
                        given_up = name.replace(".msg", "-0.err")
                        self.assertIn(given_up, os.listdir(t.path("Mails", "Mail.Out")))
                        text = open(t.path("Mails", "Mail.Out", given_up), "rb").read().decode("latin-1")
                        self.assertIn("!X-REFUSED: RCPT TO: <bad@remote.example>\r\n", text)
                    notice, = self.mailbox(t, "bob")
                    self.assertIn("| -> %d 5.7.1 rejected\r\n" % code, notice)
                    # Sending again sends nothing to anybody.
                    srv.commands.clear()
                    self.send(t, srv.port)
                    self.assertEqual([c for c in srv.commands if c.startswith("RCPT")], [])
                    self.assertEqual(len(self.mailbox(t, "bob")), 1)

    def test_a_stalling_relay_does_not_stall_the_local_smtp_server(self):
        stalled, release = threading.Event(), threading.Event()

        def answer(cmd):
            if cmd == "DATA":
                stalled.set()
                release.wait(60)  # bounded: the relay answers at last
            return ""

        with Scripted(answer) as srv, self.tolvane(timeout=90) as t:
            self.submit(t, ["<carol@remote.example>"])
            self.use_smtp_server(t, srv.port, "")
            self.assertEqual(t.ctl("call", "ControlRunMail").stdout.strip(), "1")
            try:
                self.assertTrue(stalled.wait(30), t.log()[-3000:])
                # While the relay stalls in the middle of a mail, the local server takes and queues new mail.
                self.submit(t, ["<dave@remote.example>"])
                self.assertEqual(len(self.outbox(t)), 2)
            finally:
                release.set()
            self.assertTrue(wait_for(lambda: "{pop3/smtp *} End" in t.log(), 60), t.log()[-3000:])
            self.assertEqual(len(srv.mails), 1)
            self.assertEqual(len(self.outbox(t)), 1)  # the second waits for the next run

    def test_auth_login(self):
        def answer(cmd):
            if cmd.startswith("EHLO "):
                return "250-fake.example\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n"
            if cmd.startswith("HELO "):
                return "503 EHLO wanted\r\n"
            if cmd == "AUTH LOGIN":
                return "334 VXNlcm5hbWU6\r\n"
            if cmd == b64("remote user"):
                return "334 UGFzc3dvcmQ6\r\n"
            if cmd == b64("s3cret pw"):
                return "235 2.7.0 Authentication successful\r\n"
            if cmd.startswith(("MAIL", "RCPT", "DATA", "QUIT")):
                return ""
            return "535 5.7.8 Authentication failed\r\n"

        with Scripted(answer) as srv, self.tolvane() as t:
            self.use_smtp_server(t, srv.port, "[SMTP]\r\nAUTH=1\r\nSASL=CRAM-MD5 LOGIN\r\n")
            self.submit(t, ["<carol@remote.example>"])
            self.send(t, srv.port, "remote user", "wrong", "", method="ControlRunSendMailAuth")
            self.assertIn("127.0.0.1: AUTH LOGIN/3 failed with \"535 5.7.8 Authentication failed\"", t.log())
            self.assertIn("127.0.0.1: Invalid SASL-setting \"CRAM-MD5 LOGIN\"", t.log())
            self.assertFalse([c for c in srv.commands if c.startswith("MAIL")])
            self.assertEqual(len(self.outbox(t)), 1)  # no attempt was made

            srv.commands.clear()
            self.send(t, srv.port, "remote user", "s3cret pw", "", method="ControlRunSendMailAuth")
            self.assertEqual(srv.commands[:4], [srv.commands[0], "AUTH LOGIN", b64("remote user"), b64("s3cret pw")])
            self.assertTrue(srv.commands[0].startswith("EHLO "))
            self.assertEqual(self.outbox(t), [])
            self.assertEqual(len(srv.mails), 1)
            with open(t.path("Server", "127.0.0.1", "greeting.txt"), "rb") as f:
                self.assertEqual(f.read(), b"220-fake.example ESMTP[...]220 ready\r\n")
            log = t.log()
            for secret in ("s3cret", b64("s3cret pw"), b64("remote user"), "remote user"):
                self.assertNotIn(secret, log)
            self.assertIn("TClientSocketSMTP > [...authorization...]", log)

    def test_auth_plain_is_taken_when_listed_first_and_offered(self):
        plain = "AUTH PLAIN " + b64("\0remote user\0s3cret pw")

        def answer(cmd):
            if cmd.startswith("EHLO "):
                return "250-fake.example\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n"
            if cmd == plain:
                return "235 2.7.0 Authentication successful\r\n"
            if cmd.startswith(("MAIL", "RCPT", "DATA", "QUIT")):
                return ""
            return "535 5.7.8 Authentication failed\r\n"

        with Scripted(answer) as srv, self.tolvane() as t:
            self.use_smtp_server(t, srv.port, "[SMTP]\r\nAUTH=1\r\nSASL=PLAIN LOGIN\r\n")
            self.submit(t, ["<carol@remote.example>"])
            self.send(t, srv.port, "remote user", "s3cret pw", "", method="ControlRunSendMailAuth")
            self.assertEqual(srv.commands[1], plain)
            self.assertNotIn("AUTH LOGIN", srv.commands)
            self.assertEqual(self.outbox(t), [])
            self.assertNotIn(b64("\0remote user\0s3cret pw"), t.log())


if __name__ == "__main__":
    unittest.main()
