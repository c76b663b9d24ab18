"""End to end: tolvane fetches mail from a private Dovecot over TLS (STLS and implicit POP3S, USER/PASS,
AUTH PLAIN and APOP) with the certificate verified against the test's CA, and refuses a server whose certificate does not
lead to the configured CA without sending the login."""
import glob
import os
import shutil
import tempfile
import unittest

import dovecot_peer
from tls_certs import make_certificates
from tolvane_harness import Tolvane, free_port, wait_for

OK, WHY = dovecot_peer.available()

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n"
       "local.autostart.pop3=0\nlocal.autostart.smtp=0\nmail.leaveonserver=1\nmail.filterbyuidl=1\n")


@unittest.skipUnless(OK, WHY)
class Pop3TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tolvane-pop3tls-")
        os.chmod(cls.dir, 0o755)
        if not make_certificates(cls.dir):
            shutil.rmtree(cls.dir)
            raise unittest.SkipTest("the openssl program is missing")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def cert(self, name):
        return os.path.join(self.dir, name)

    def fetch(self, t, dv, port, setup, pop3=""):
        os.makedirs(t.path("Server", "127.0.0.1"), exist_ok=True)
        with open(t.path("Server", "127.0.0.1", "Server.ini"), "w", newline="") as f:
            f.write("[Setup]\r\n%s\r\n[POP3]\r\n%s\r\n" % (setup.replace("\n", "\r\n"), pop3))
        ends = t.log().count("{fetchmail 127.0.0.1} End")
        t.ctl("call", "ControlRunFetchMail", "127.0.0.1", str(port), dv.user, dv.password, "admin")
        self.assertTrue(wait_for(lambda: t.log().count("{fetchmail 127.0.0.1} End") > ends, 60), t.log()[-6000:])
        return len(glob.glob(t.path("Mails", "admin", "*.msg")))

    def test_stls_and_implicit_tls_with_a_verified_certificate(self):
        with dovecot_peer.Dovecot(tls=(self.cert("srv.pem"), self.cert("srv.key"))) as dv, \
                Tolvane(INI % (free_port(), free_port(), free_port())) as t:
            dv.seed([dovecot_peer.make_mail(1), dovecot_peer.make_mail(2)])
            dv.start()
            t.start()
            ca = "TLSCAFile=" + self.cert("ca.pem") + "\n"
            self.assertEqual(self.fetch(t, dv, dv.port, "TLS=starttls\n" + ca), 2, t.log()[-6000:])
            dv.seed([dovecot_peer.make_mail(3)])
            self.assertEqual(self.fetch(t, dv, dv.tls_port, "TLS=implicit\n" + ca, "Auth=plain"), 3, t.log()[-6000:])
            dv.seed([dovecot_peer.make_mail(4)])
            self.assertEqual(self.fetch(t, dv, dv.port, "TLS=starttls\n" + ca, "Auth=apop"), 4, t.log()[-6000:])
            log = t.log()
            self.assertEqual(log.count("TClientSocketPOP3: TLS with 127.0.0.1: TLSv1."), 3, log)
            self.assertNotIn(dv.password, log)
            self.assertIn("user=<%s>, method=APOP" % dv.user, dv.log())

    def test_a_certificate_of_another_ca_fails_before_the_login(self):
        with dovecot_peer.Dovecot(tls=(self.cert("srv.pem"), self.cert("srv.key"))) as dv, \
                Tolvane(INI % (free_port(), free_port(), free_port())) as t:
            dv.seed([dovecot_peer.make_mail(1)])
            dv.start()
            t.start()
            for setup in ("TLS=starttls\nTLSCAFile=%s\n" % self.cert("other.pem"), "TLS=implicit\n"):
                with self.subTest(setup=setup):
                    self.assertEqual(self.fetch(t, dv, dv.tls_port if "implicit" in setup else dv.port, setup), 0)
            log = t.log()
            self.assertEqual(log.count("TLS with 127.0.0.1 failed: certificate refused: "), 2, log[-6000:])
            self.assertNotIn("login: user=<%s>" % dv.user, dv.log())


if __name__ == "__main__":
    unittest.main()
