"""End to end: one tolvane sends its mail outbox to the local SMTP server of another over TLS: STARTTLS on the
submission port with AUTH PLAIN, implicit TLS (SMTPS), both with the certificate verified against the test's
CA; a host name the certificate does not carry keeps the mail in the outbox and the password unsent."""
import os
import shutil
import smtplib
import tempfile
import unittest

from tls_certs import make_certificates
from tolvane_harness import Tolvane, free_port, wait_for

SENDER_INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n"
              "local.autostart.pop3=0\nlocal.autostart.smtp=1\nlocal.timeout.quitdelay=0\nlog.file.refresh=1\n"
              "local.mail.islocaldomain=a\\.invalid\nremote.timeout.connect=10\n")
RECEIVER_INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.port.smtps=%d\n"
                "local.autostart.nntp=0\nlocal.autostart.pop3=0\nlocal.autostart.smtp=1\nlocal.timeout.quitdelay=0\n"
                "log.file.refresh=1\nlocal.authreq.esmtp=1\nlocal.tls.cert=%s\nlocal.tls.key=%s\n")
BODY = "Subject: over tls\r\nFrom: <a@a.invalid>\r\n\r\nsecret line\r\n"


class SmtpTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tolvane-smtptls-")
        if not make_certificates(cls.dir):
            shutil.rmtree(cls.dir)
            raise unittest.SkipTest("the openssl program is missing")
        cls.smtp, cls.smtps = free_port(), free_port()
        cls.b = Tolvane(RECEIVER_INI % (free_port(), free_port(), cls.smtp, cls.smtps,
                                        os.path.join(cls.dir, "srv.pem"), os.path.join(cls.dir, "srv.key")))
        cls.b.start()
        assert cls.b.wait_log("Local SMTP-server with TLS"), cls.b.log()
        cls.b.ctl("account", "passwd", "admin", "s3cret")
        cls.a_smtp = free_port()
        cls.a = Tolvane(SENDER_INI % (free_port(), free_port(), cls.a_smtp))
        cls.a.start()
        assert cls.a.wait_log("Local SMTP-server started."), cls.a.log()

    @classmethod
    def tearDownClass(cls):
        cls.a.__exit__(None, None, None)
        cls.b.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def received(self):
        d = self.b.path("Mails", "admin")
        return [n for n in os.listdir(d) if n.endswith(".msg")] if os.path.isdir(d) else []

    def outbox(self):
        d = self.a.path("Mails", "Mail.Out")
        return [n for n in os.listdir(d) if n.endswith(".msg")] if os.path.isdir(d) else []

    def send(self, server, port, setup):
        with smtplib.SMTP("127.0.0.1", self.a_smtp, timeout=10) as s:
            s.helo("client.example")
            self.assertEqual(s.sendmail("<a@a.invalid>", ["<admin@b.tolvane>"], BODY), {})
        with open(self.a.path("SrvSMTP.hst"), "w", newline="") as f:
            f.write("%s,%d\r\n" % (server, port))
        self.a.message(9, 1)  # reload: the server list names the AUTH settings
        os.makedirs(self.a.path("Server", server), exist_ok=True)
        with open(self.a.path("Server", server, "Server.ini"), "w", newline="") as f:
            f.write(("[Setup]\n%sTLSCAFile=%s\n[SMTP]\nAUTH=1\nSASL=PLAIN LOGIN\n" %
                     (setup, os.path.join(self.dir, "ca.pem"))).replace("\n", "\r\n"))
        end = "{sendmail %s} End" % server
        ends = self.a.log().count(end)
        r = self.a.ctl("call", "ControlRunSendMailAuth", server, str(port), "admin", "s3cret", "")
        self.assertEqual(r.stdout.strip(), "1")
        self.assertTrue(wait_for(lambda: self.a.log().count(end) > ends, 60), self.a.log()[-5000:])

    def test_starttls_with_auth_plain_and_implicit_tls(self):
        before = len(self.received())
        self.send("127.0.0.1", self.smtp, "TLS=starttls\n")
        self.assertEqual(self.outbox(), [], self.a.log()[-5000:])
        self.send("127.0.0.1", self.smtps, "TLS=implicit\n")
        self.assertEqual(self.outbox(), [], self.a.log()[-5000:])
        self.assertEqual(len(self.received()), before + 2)
        self.assertEqual(self.a.log().count("TClientSocketSMTP: TLS with 127.0.0.1: TLSv1."), 2)
        self.assertIn("> AUTH PLAIN [...]", self.b.log())
        self.assertNotIn("s3cret", self.a.log() + self.b.log())

    def test_a_name_the_certificate_does_not_carry_keeps_the_mail(self):
        # "127.0.0.2" reaches the same server on loopback; the certificate names only localhost and 127.0.0.1.
        before, auths = len(self.received()), self.b.log().count("> AUTH")
        self.send("127.0.0.2", self.smtp, "TLS=starttls\n")
        self.assertEqual(self.b.log().count("> AUTH"), auths)
        self.assertEqual(len(self.outbox()), 1)
        self.assertEqual(len(self.received()), before)
        self.assertIn("TLS with 127.0.0.2 failed: certificate refused: IP address mismatch", self.a.log())
        for name in self.outbox():
            os.remove(os.path.join(self.a.path("Mails", "Mail.Out"), name))


if __name__ == "__main__":
    unittest.main()
