"""End to end: the local NNTP, POP3 and SMTP servers with a certificate: STARTTLS/STLS used by Python's nntplib,
poplib and smtplib, the implicit-TLS ports, commands pipelined before the handshake, a client that sends plain
text instead of a handshake, AUTH PLAIN, and a configured certificate that cannot be loaded."""
import base64
import nntplib
import os
import poplib
import shutil
import smtplib
import socket
import ssl
import tempfile
import unittest

from tls_certs import make_certificates
from tolvane_harness import Tolvane, free_port

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.port.nntps=%d\n"
       "local.port.pop3s=%d\nlocal.port.smtps=%d\nlocal.autostart.nntp=1\nlocal.autostart.pop3=1\n"
       "local.autostart.smtp=1\nlocal.timeout.quitdelay=0\nlog.file.refresh=1\nlocal.tls.cert=%s\n"
       "local.tls.key=%s\n")

BODY = "Subject: over tls\r\nFrom: <sender@example.org>\r\n\r\nsecret line\r\n"


def read_to_end(f):
    """What arrives until the server closes; a reset (the server closed with input unread) counts as the end."""
    try:
        return f.read()
    except ConnectionResetError:
        return b""


class TlsServerBase(unittest.TestCase):
    EXTRA = ""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tolvane-tls-")
        if not make_certificates(cls.dir):
            shutil.rmtree(cls.dir)
            raise unittest.SkipTest("the openssl program is missing")
        cls.ports = [free_port() for _ in range(6)]
        cls.nntp, cls.pop3, cls.smtp, cls.nntps, cls.pop3s, cls.smtps = cls.ports
        cls.t = Tolvane(INI % (*cls.ports, os.path.join(cls.dir, "srv.pem"), os.path.join(cls.dir, "srv.key")) +
                        cls.EXTRA)
        cls.t.start()
        for text in ("Local NNTP-server with TLS", "Local POP3-server with TLS", "Local SMTP-server with TLS"):
            assert cls.t.wait_log(text), cls.t.log()
        cls.t.ctl("account", "passwd", "admin", "s3cret")
        cls.ctx = ssl.create_default_context(cafile=os.path.join(cls.dir, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)


class LocalTlsTest(TlsServerBase):
    def raw_tls_after(self, port, command, go_ahead, pipelined):
        """Sends `command` and `pipelined` in one write, then starts TLS; returns the TLS socket and a reader."""
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        f = s.makefile("rb")
        f.readline()  # greeting
        s.sendall(command + b"\r\n" + pipelined)
        self.assertTrue(f.readline().startswith(go_ahead))
        t = self.ctx.wrap_socket(s, server_hostname="localhost")
        return t, t.makefile("rb")

    def test_nntp_starttls_and_nntps(self):
        n = nntplib.NNTP("127.0.0.1", self.nntp, timeout=10)
        self.assertIn("STARTTLS", n.getcapabilities())
        n.starttls(self.ctx)
        self.assertNotIn("STARTTLS", n.getcapabilities())
        self.assertIsInstance(n.date()[1], object)
        with self.assertRaises(nntplib.NNTPError):
            n._shortcmd("STARTTLS")  # 502 once encrypted
        n.quit()
        with nntplib.NNTP_SSL("127.0.0.1", self.nntps, ssl_context=self.ctx, timeout=10) as s:
            self.assertTrue(s.getwelcome().startswith("20"))
            self.assertEqual(s.sock.version()[:5], "TLSv1")
        self.assertIn("TSrvNNTPCli.StartTls(", self.t.log())

    def test_pipelined_commands_before_the_handshake_are_discarded(self):
        for port, command, go_ahead, probe, want in (
                (self.nntp, b"STARTTLS", b"382 ", b"MODE READER", b"20"),
                (self.pop3, b"STLS", b"+OK Begin", b"NOOP", b"-ERR Authentication required"),
                (self.smtp, b"STARTTLS", b"220 Ready", b"NOOP", b"250 OK")):
            with self.subTest(command=command, port=port):
                # The command that rides along in plain text must never run, and its reply never arrive.
                t, f = self.raw_tls_after(port, command, go_ahead, b"QUIT\r\n")
                t.sendall(probe + b"\r\n")
                self.assertTrue(f.readline().startswith(want))
                t.close()

    def test_garbage_before_starttls_and_the_state_forgotten_after_it(self):
        def reply(f):
            line = f.readline()
            for _ in range(100):  # SMTP continuation lines
                if line[3:4] != b"-":
                    break
                line = f.readline()
            return line

        junk = b"\x16\x03\x01\x00\xff\x80junk"  # the start of a TLS record, sent as a command
        for port, before, command, go_ahead, after in (
                (self.nntp, [(junk, b"500 ")], b"STARTTLS", b"382 ", [(b"DATE", b"111 ")]),
                (self.pop3, [(junk, b"-ERR"), (b"USER admin", b"+OK")], b"STLS", b"+OK Begin",
                 [(b"PASS s3cret", b"-ERR")]),
                # The sender and the EHLO given before are forgotten: no RCPT, no AUTH until a new EHLO.
                (self.smtp, [(junk, b"502 "), (b"EHLO x", b"250 "), (b"MAIL FROM:<a@example.org>", b"250 ")],
                 b"STARTTLS", b"220 ", [(b"RCPT TO:<admin>", b"503 "), (b"AUTH PLAIN", b"503 "),
                                        (b"EHLO x", b"250 "), (b"RCPT TO:<admin>", b"503 ")])):
            with self.subTest(command=command, port=port):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                f = s.makefile("rb")
                f.readline()
                for cmd, want in before + [(command, go_ahead)]:
                    s.sendall(cmd + b"\r\n")
                    self.assertTrue(reply(f).startswith(want), cmd)
                t = self.ctx.wrap_socket(s, server_hostname="localhost")
                g = t.makefile("rb")
                for cmd, want in after:
                    t.sendall(cmd + b"\r\n")
                    self.assertTrue(reply(g).startswith(want), cmd)
                t.close()

    def test_plain_text_instead_of_a_handshake_closes_with_a_warning(self):
        s = socket.create_connection(("127.0.0.1", self.nntp), timeout=10)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"STARTTLS\r\n")
        self.assertTrue(f.readline().startswith(b"382 "))
        s.sendall(b"GROUP alt.test\r\nLIST\r\n" * 20)
        self.assertEqual(read_to_end(f), b"")  # closed without a word
        s.close()
        self.assertTrue(self.t.wait_log("TLS handshake failed ("))
        # A plain-text client on the implicit port fares the same; the server goes on serving.
        with socket.create_connection(("127.0.0.1", self.pop3s), timeout=10) as p:
            p.sendall(b"USER admin\r\n")
            self.assertEqual(read_to_end(p.makefile("rb")), b"")
        p = poplib.POP3_SSL("127.0.0.1", self.pop3s, context=self.ctx, timeout=10)
        self.assertTrue(p.getwelcome().startswith(b"+OK Tolvane-POP3"))
        p.quit()

    def test_pop3_stls_and_pop3s(self):
        p = poplib.POP3("127.0.0.1", self.pop3, timeout=10)
        self.assertIn("STLS", p.capa())
        p.user("admin")
        p.stls(self.ctx)  # the user name given before is forgotten
        self.assertNotIn("STLS", p.capa())
        self.assertRaises(poplib.error_proto, p.pass_, "s3cret")
        p.user("admin")
        self.assertTrue(p.pass_("s3cret").startswith(b"+OK mailbox locked"))
        p.quit()
        p = poplib.POP3_SSL("127.0.0.1", self.pop3s, context=self.ctx, timeout=10)
        p.user("admin")
        self.assertTrue(p.pass_("s3cret").startswith(b"+OK"))
        p.quit()

    def test_smtp_starttls_auth_plain_and_smtps(self):
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=10) as s:
            s.ehlo("client.example")
            self.assertTrue(s.has_extn("starttls"))
            s.starttls(context=self.ctx)
            s.ehlo("client.example")
            self.assertFalse(s.has_extn("starttls"))
            self.assertIn("PLAIN", s.esmtp_features["auth"].split())
            self.assertEqual(s.login("admin", "s3cret"), (235, b"2.7.0 Authentication successful."))
            self.assertEqual(s.sendmail("<a@example.org>", ["<admin>"], BODY), {})
        # PLAIN with a wrong password, a foreign authorization identity, a broken response; then the dialogue form.
        with smtplib.SMTP_SSL("127.0.0.1", self.smtps, context=self.ctx, timeout=10) as s:
            s.ehlo("c")
            for response, want in ((b"\0admin\0wrong", 535), (b"bob\0admin\0s3cret", 535), (b"no nul", 501)):
                self.assertEqual(s.docmd("AUTH PLAIN", base64.b64encode(response).decode())[0], want)
            self.assertEqual(s.docmd("AUTH PLAIN")[0], 334)
            self.assertEqual(s.docmd(base64.b64encode(b"admin\0admin\0s3cret").decode())[0], 235)
            self.assertEqual(s.docmd("STARTTLS")[0], 503)
        self.assertNotIn(base64.b64encode(b"\0admin\0s3cret").decode(), self.t.log())


class PlainAuthOffTest(TlsServerBase):
    EXTRA = "local.smtp.plainauth=0\n"

    def test_auth_only_after_starttls(self):
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=10) as s:
            s.ehlo("c")
            self.assertFalse(s.has_extn("auth"))
            self.assertEqual(s.docmd("AUTH LOGIN"),
                             (538, b"5.7.11 Encryption required for requested authentication mechanism"))
            s.starttls(context=self.ctx)
            s.ehlo("c")
            self.assertTrue(s.has_extn("auth"))
            self.assertEqual(s.login("admin", "s3cret")[0], 235)

    def test_an_implicit_tls_connection_without_handshake_is_closed(self):
        """The inactivity time-out is an hour; a client that never starts its handshake is closed in seconds."""
        s = socket.create_connection(("127.0.0.1", self.smtps), timeout=60)
        self.assertEqual(read_to_end(s.makefile("rb")), b"")
        s.close()
        self.assertTrue(self.t.wait_log("TLS handshake failed"))


class UnusableCertificateTest(unittest.TestCase):
    def test_missing_files_offer_no_tls_and_the_servers_still_run(self):
        port = free_port()
        ports = (free_port(), free_port(), port, free_port(), free_port(), free_port())
        with Tolvane(INI % (*ports, "/nonexistent/cert.pem", "/nonexistent/key.pem")) as t:
            t.start()
            self.assertTrue(t.wait_log("Local SMTP-server started."))
            with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
                s.ehlo("c")
                self.assertFalse(s.has_extn("starttls"))
                self.assertEqual(s.docmd("STARTTLS")[0], 502)
            self.assertIn("Local TLS not available: certificate file \"/nonexistent/cert.pem\"", t.log())


if __name__ == "__main__":
    unittest.main()
