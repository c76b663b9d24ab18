"""End to end: pulls from INN over TLS. A private INN2 holds the articles; stand-alone nnrpd processes with the
test's certificates serve them, one offering STARTTLS on a plain-text port, one with TLS from the first byte
(NNTPS), and grant reading only to a user logged in over TLS. tolvane pulls through both with the certificate
verified against the test's CA and logs in only once encrypted; a certificate of another CA, one for another
name, an expired one and a plain-text server on the NNTPS setting each fail the connection with the reason
logged and no AUTHINFO sent. A posting goes upstream over NNTPS."""
import json
import nntplib
import os
import shutil
import tempfile
import unittest

import inn_peer
from tls_certs import make_certificates
from tolvane_harness import Tolvane, free_port

OK, WHY = inn_peer.available()
USER, PASSWORD = "reader", "tls-only-s3cret"


def call(t, method, *args):
    return json.loads(t.ctl("call", method, *[str(a) for a in args]).stdout)


def articles(group, count):
    mids = ["<%d.%s@upstream.invalid>" % (i, group) for i in range(1, count + 1)]
    return [(m, inn_peer.make_article(group, m, subject="%s over tls" % group)) for m in mids]


@unittest.skipUnless(OK, WHY)
class NntpTlsAgainstInn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tolvane-nntptls-")
        os.chmod(cls.dir, 0o755)
        if not make_certificates(cls.dir):
            shutil.rmtree(cls.dir)
            raise unittest.SkipTest("the openssl program is missing")
        cls.inn = inn_peer.InnPeer(["tls.a", "tls.b"]).setup().start()
        try:
            assert cls.inn.seed(articles("tls.a", 4) + articles("tls.b", 6)) == 10, cls.inn.log_text()
            assert cls.inn.wait_count("tls.a", 4) >= 4 and cls.inn.wait_count("tls.b", 6) >= 6
            users = {USER: PASSWORD}
            cert = lambda name: (cls.cert(name + ".pem"), cls.cert(name + ".key"))
            cls.starttls = cls.inn.start_tls_reader(*cert("srv"), implicit=False, users=users)
            cls.nntps = cls.inn.start_tls_reader(*cert("srv"), implicit=True, users=users)
            cls.wrongname = cls.inn.start_tls_reader(*cert("wrongname"), implicit=True, users=users)
            cls.expired = cls.inn.start_tls_reader(*cert("expired"), implicit=True, users=users)
        except BaseException:
            cls.inn.__exit__(None, None, None)
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.inn.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def cert(cls, name):
        return os.path.join(cls.dir, name)

    def tolvane(self, servers, stored_login=False):
        """A running tolvane whose news servers are `servers` ({name: (port, Server.ini [Setup] lines)}), each
        with the login of the TLS readers (stored_login: True in the password store, False for this run only,
        None: no login); tls.a and tls.b are pulled from every server."""
        local = free_port()
        ini = ("[Setup]\nlocal.port.nntp=%d\nlocal.autostart.nntp=1\nlocal.autostart.pop3=0\nlocal.autostart.smtp=0\n"
               "local.timeout.quitdelay=0\nlog.file.mask=FFFF\nlog.file.refresh=1\nremote.timeout.connect=10\n"
               "remote.timeout.command=30\n" % local)

        def prepare(d):
            files = {"Server.hst": "".join("%s,%d\r\n" % (n, p) for n, (p, _) in servers.items()),
                     "Groups.hst": "tls.a\r\ntls.b\r\n",
                     "Pulls.hst": "".join("tls.a,%s\r\ntls.b,%s\r\n" % (n, n) for n in servers)}
            for name, (_, setup) in servers.items():
                files[os.path.join("Server", name, "Server.ini")] = "[Setup]\r\n" + setup.replace("\n", "\r\n")
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
                with open(os.path.join(d, name), "w", newline="") as f:
                    f.write(text)

        t = Tolvane(ini, setup=prepare)
        self.addCleanup(t.__exit__, None, None, None)
        t.start()
        t.local_port = local
        for name in servers if stored_login is not None else ():
            if stored_login:
                t.ctl("login", "set", name, USER, input=PASSWORD + "\n")
            else:
                self.assertIsNone(call(t, "ControlSetLogin", name, USER, PASSWORD))
        return t

    def test_a_stored_login_survives_a_restart(self):
        ca = "TLSCAFile=%s\n" % self.cert("ca.pem")
        t = self.tolvane({"localhost": (self.starttls, "TLS=starttls\n" + ca)}, stored_login=None)
        # No login: the first refusal for want of one ends that server's work.
        log = self.pull(t, "localhost")
        self.assertIn("no login stored for localhost", log)
        self.assertEqual(log.count("< 480"), 1, log[-3000:])
        t.ctl("login", "set", "localhost", USER, input=PASSWORD + "\n")
        t.stop()
        t.start()
        log = self.pull(t, "localhost")
        self.assertIn("> AUTHINFO USER [...]", log)
        self.assertIn("< 281", log)
        self.assertNotIn(PASSWORD, log)
        self.assertEqual(self.stored(t)["tls.b"], 6, log[-6000:])  # tls.a grows in another test

    def pull(self, t, server):
        """Pulls every group of `server` as one news job; returns the log lines it wrote."""
        before = len(t.log())
        self.assertEqual(call(t, "NewsJobsClear"), 0)
        self.assertEqual(call(t, "NewsJobsPull", server, ".*"), 2)  # one job per group
        self.assertEqual(call(t, "NewsJobsStart", ""), 1)
        self.assertIs(call(t, "ControlWaitIdle", 60000), True)
        return t.log()[before:]

    def stored(self, t):
        with nntplib.NNTP("127.0.0.1", t.local_port, user="admin", password="x", timeout=30) as r:
            return {g: r.group(g)[1] for g in ("tls.a", "tls.b")}

    def test_starttls_and_nntps_pulls_with_a_verified_certificate(self):
        ca = "TLSCAFile=%s\n" % self.cert("ca.pem")
        t = self.tolvane({"localhost": (self.starttls, "TLS=starttls\n" + ca),
                          "127.0.0.1": (self.nntps, "TLS=implicit\n" + ca)})
        log = self.pull(t, "localhost")
        self.assertIn("TClientSocketNNTP: TLS with localhost: TLSv1.", log)
        self.assertIn("> STARTTLS", log)
        self.assertEqual(self.stored(t), {"tls.a": 4, "tls.b": 6}, log[-6000:])
        # The login came after the handshake (INN grants nothing before), and the password never reached the log.
        self.assertLess(log.index("TLS with localhost"), log.index("> AUTHINFO USER [...]"))
        self.assertIn("< 281", log)

        # NNTPS: 4 new articles in tls.a reach the store through the implicit-TLS server.
        more = [("<n%d@upstream.invalid>" % i, inn_peer.make_article("tls.a", "<n%d@upstream.invalid>" % i))
                for i in range(4)]
        self.assertEqual(self.inn.seed(more), 4)
        self.assertGreaterEqual(self.inn.wait_count("tls.a", 8), 8)
        log = self.pull(t, "127.0.0.1")
        self.assertIn("TClientSocketNNTP: TLS with 127.0.0.1: TLSv1.", log)
        self.assertNotIn("> STARTTLS", log)
        self.assertEqual(self.stored(t)["tls.a"], 8, log[-6000:])

        # A posting goes upstream over TLS with the same login (routed to 127.0.0.1, the NNTPS server).
        posting = ("From: poster@client.example\r\nSubject: posted over tls\r\nNewsgroups: tls.a\r\n"
                   "Message-ID: <tls-post.1@client.example>\r\n\r\nposted through the local server\r\n")
        with nntplib.NNTP("127.0.0.1", t.local_port, user="admin", password="x", timeout=30) as r:
            r.post(posting.encode("latin-1"))
        before = len(t.log())
        self.assertEqual(call(t, "ControlRunNewsPost", ""), 1)
        self.assertIs(call(t, "ControlWaitIdle", 60000), True)
        log = t.log()[before:]
        self.assertIn("TClientSocketNNTP: TLS with 127.0.0.1: TLSv1.", log)
        self.assertIn("Posting OK: 240", log)
        self.assertTrue(self.inn.reader_command("STAT <tls-post.1@client.example>")[0].startswith("223"), log)
        self.assertNotIn(PASSWORD, t.log())

    def test_refused_certificates_and_a_plain_server_fail_before_the_login(self):
        ca = "TLSCAFile=%s\n" % self.cert("ca.pem")
        rows = (
            ("another CA", "127.0.0.1", self.nntps, "TLS=implicit\nTLSCAFile=%s\n" % self.cert("other.pem"),
             "certificate refused: unable to get local issuer certificate"),
            ("another CA over STARTTLS", "127.0.0.1", self.starttls,
             "TLS=starttls\nTLSCAFile=%s\n" % self.cert("other.pem"), "certificate refused: unable to get local"),
            ("a name the certificate does not carry", "localhost", self.wrongname, "TLS=implicit\n" + ca,
             "certificate refused: hostname mismatch"),
            ("an expired certificate", "localhost", self.expired, "TLS=implicit\n" + ca,
             "certificate refused: certificate has expired"),
            ("a plain-text server on the NNTPS setting", "localhost", self.starttls, "TLS=implicit\n" + ca,
             "TLS handshake: "),
        )
        for what, server, port, setup, reason in rows:
            with self.subTest(what):
                t = self.tolvane({server: (port, setup)})
                log = self.pull(t, server)
                self.assertIn("TClientSocketNNTP: TLS with %s failed: %s" % (server, reason), log)
                self.assertIn("Connection to %s failed!" % server, log)
                self.assertNotIn("AUTHINFO", log)
                self.assertEqual(self.stored(t), {"tls.a": 0, "tls.b": 0})
                t.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
