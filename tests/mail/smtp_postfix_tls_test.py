"""End to end: tolvane sends its mail outbox through a private Postfix smtpd over TLS: STARTTLS on the
submission port, where Postfix offers AUTH only once encrypted, then AUTH PLAIN checked by Dovecot; and SMTPS
(TLS from the first byte). The certificate is verified against the test's CA. A certificate of another CA, and
a plain-text connection to a server that offers AUTH only over TLS, keep the mail in the outbox and the
password unsent."""
import os
import shutil
import smtplib
import tempfile
import unittest

import postfix_peer
from tls_certs import make_certificates
from tolvane_harness import Tolvane, free_port, wait_for

OK, WHY = postfix_peer.available()

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n"
       "local.autostart.pop3=0\nlocal.autostart.smtp=1\nlocal.timeout.quitdelay=0\nlog.file.refresh=1\n"
       "log.file.mask=FFFF\nremote.timeout.connect=10\n")
BODY = "Subject: through postfix %d\r\nFrom: <bob@example.org>\r\n\r\nsecret line\r\n"


@unittest.skipUnless(OK, WHY)
class SmtpTlsAgainstPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tolvane-pftls-")
        os.chmod(cls.dir, 0o755)
        if not make_certificates(cls.dir):
            shutil.rmtree(cls.dir)
            raise unittest.SkipTest("the openssl program is missing")
        cls.pf = postfix_peer.PostfixSmtpd(os.path.join(cls.dir, "srv.pem"), os.path.join(cls.dir, "srv.key"))
        try:
            cls.pf.start()
        except BaseException:
            cls.pf.__exit__(None, None, None)
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise
        cls.smtp = free_port()
        cls.t = Tolvane(INI % (free_port(), free_port(), cls.smtp))
        cls.t.start()
        assert cls.t.wait_log("Local SMTP-server started."), cls.t.log()
        cls.sent = 0

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)
        cls.pf.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def outbox(self):
        d = self.t.path("Mails", "Mail.Out")
        return sorted(n for n in os.listdir(d) if n.endswith(".msg")) if os.path.isdir(d) else []

    def send(self, port, setup):
        """Queues one mail and sends the outbox to Postfix on `port` with the [Setup] lines `setup`; returns
        what the send wrote to the log."""
        SmtpTlsAgainstPostfix.sent += 1
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=10) as s:
            s.helo("client.example")
            self.assertEqual(s.sendmail("<bob@example.org>", ["<carol@remote.example>"], BODY % self.sent), {})
        with open(self.t.path("SrvSMTP.hst"), "w", newline="") as f:
            f.write("127.0.0.1,%d\r\n" % port)
        self.t.message(9, 1)  # reload: the server list names the AUTH settings
        os.makedirs(self.t.path("Server", "127.0.0.1"), exist_ok=True)
        with open(self.t.path("Server", "127.0.0.1", "Server.ini"), "w", newline="") as f:
            f.write(("[Setup]\n%s[SMTP]\nAUTH=1\nSASL=PLAIN LOGIN\n" % setup).replace("\n", "\r\n"))
        end = "{sendmail 127.0.0.1} End"
        before, ends = len(self.t.log()), self.t.log().count(end)
        r = self.t.ctl("call", "ControlRunSendMailAuth", "127.0.0.1", str(port), self.pf.user, self.pf.password, "")
        self.assertEqual(r.stdout.strip(), "1")
        self.assertTrue(wait_for(lambda: self.t.log().count(end) > ends, 60), self.t.log()[-5000:])
        return self.t.log()[before:]

    def test_starttls_with_auth_plain_and_smtps(self):
        ca = "TLSCAFile=%s\n" % os.path.join(self.dir, "ca.pem")
        mails = len(self.pf.mails())
        log = self.send(self.pf.port, "TLS=starttls\n" + ca)
        self.assertEqual(self.outbox(), [], log[-5000:])
        self.assertIn("TClientSocketSMTP: TLS with 127.0.0.1: TLSv1.", log)
        self.assertIn("> [...authorization...]", log)  # AUTH PLAIN with its response, masked
        self.assertIn("< 235 2.7.0 Authentication successful", log)
        log = self.send(self.pf.tls_port, "TLS=implicit\n" + ca)
        self.assertEqual(self.outbox(), [], log[-5000:])
        self.assertNotIn("> STARTTLS", log)
        got = self.pf.mails()[mails:]
        self.assertEqual(len(got), 2, self.pf.log()[-4000:])
        self.assertIn("Subject: through postfix", got[0])
        self.assertIn("secret line", got[1])
        pf_log = self.pf.log()
        self.assertEqual(pf_log.count("sasl_method=PLAIN, sasl_username=%s" % self.pf.user), mails + 2, pf_log)
        self.assertIn("starttls=1 auth=1", pf_log)
        self.assertNotIn(self.pf.password, self.t.log())

    def test_refusals_keep_the_mail_and_the_password(self):
        rows = (
            ("a certificate of another CA",
             "TLS=starttls\nTLSCAFile=%s\n" % os.path.join(self.dir, "other.pem"),
             "TLS with 127.0.0.1 failed: certificate refused: unable to get local issuer certificate"),
            # Without TLS configured, Postfix offers no AUTH in plain text, and nothing else is tried.
            ("plain text to a server that offers AUTH only over TLS", "TLS=none\n", "Missing AUTH in EHLO-reply"),
        )
        for what, setup, reason in rows:
            with self.subTest(what):
                auths = self.pf.log().count("sasl_method=")
                log = self.send(self.pf.port, setup)
                self.assertIn(reason, log)
                self.assertNotIn("> AUTH", log)
                self.assertEqual(len(self.outbox()), 1)
                self.assertEqual(self.pf.log().count("sasl_method="), auths)
                for name in self.outbox():
                    os.remove(os.path.join(self.t.path("Mails", "Mail.Out"), name))


if __name__ == "__main__":
    unittest.main()
