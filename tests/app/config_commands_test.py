"""End to end: `tolvanectl config ...` on a fixture installation. The files are compared byte for byte: hand
comments, order and unknown keys stay; bad input is refused with a message naming the field and changes no
file; a hand edit made after a page read the files is refused. Then a subscription made through the commands
is pulled from a private INN."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "src", "automation"))
import inn_peer  # noqa: E402
import tolvane_control  # noqa: E402
from tolvane_harness import TOLVANECTL_BIN, Tolvane, free_port, wait_for  # noqa: E402

INI = ("; settings edited by hand\r\n[Setup]\r\nui.port=0\r\n; the ports of this machine\r\nlocal.port.nntp=%d\r\n"
       "local.port.pop3=%d\r\nlocal.port.smtp=%d\r\nlocal.autostart.pop3=0\r\nlocal.autostart.smtp=0\r\n"
       "pull.limit=-100\r\nmy.own.key=kept\r\n\r\n; window state\r\n[Main]\r\nTab=1\r\n")
OLD_SERVER_INI = "; tuned by hand\r\n[Setup]\r\nRemoteTimeoutCommand=30\r\n\r\n[Pull]\r\nThreads=2\r\n"


def fixture(d):
    files = {"Server.hst": "news.old.example,119\r\n", "Groups.hst": "local.chat\r\n",
             "Server/news.old.example/Server.ini": OLD_SERVER_INI}
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
        with open(os.path.join(d, name), "w", newline="") as f:
            f.write(text)


class ConfigCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tolvane(INI % (free_port(), free_port(), free_port()), setup=fixture)
        cls.t.start()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)

    def config(self, *args, stdin="", ok=True):
        r = subprocess.run([TOLVANECTL_BIN, "--main-dir", self.t.main_dir, "config", *args], input=stdin,
                           capture_output=True, text=True, timeout=60)
        if ok:
            self.assertEqual(r.returncode, 0, (args, r.stderr))
        return r

    def read(self, name):
        try:
            with open(self.t.path(name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return None

    def setup_section(self):
        """Tolvane.ini up to its [Main] section (Tolvane itself adds [Stats] and [Marker] below)."""
        text = self.read("Tolvane.ini")
        return text[:text.index("[Main]")]

    def snapshot(self):
        out = {}
        for root, _, files in os.walk(self.t.main_dir):
            for n in files:
                p = os.path.join(root, n)
                if n.endswith((".hst", ".ini", ".!!!")) or n == "Password.!!!":
                    with open(p, "rb") as f:
                        out[os.path.relpath(p, self.t.main_dir)] = f.read()
        return out

    def test_1_news_server_groups_and_settings(self):
        self.config("news-server", "add", "news.example.com:563", "--tls", "implicit", "--user", "joe",
                    stdin="secret\n")
        self.assertEqual(self.read("Server.hst"), "news.old.example,119\r\nnews.example.com,563\r\n")
        self.assertEqual(self.read("Server/news.example.com/Server.ini"), "[Setup]\r\nTLS=implicit\r\n")
        logins = self.t.ctl("login", "list").stdout
        self.assertIn("news.example.com", logins)
        self.assertNotIn("secret", logins)

        # Settings: a value replaced in place, a new key after the section's last key, a reset removes it.
        before = self.setup_section()
        self.assertIn("; the ports of this machine\r\n", before)
        self.config("set", "pull.limit", "50")
        self.config("set", "purge.articles.keepdays", "30")
        expected = before.replace("pull.limit=-100", "pull.limit=50").replace(
            "my.own.key=kept\r\n", "my.own.key=kept\r\npurge.articles.keepdays=30\r\n")
        self.assertEqual(self.setup_section(), expected)
        self.assertEqual(self.config("get", "purge.articles.keepdays").stdout, "purge.articles.keepdays=30\n")
        self.config("reset", "purge.articles.keepdays")
        self.assertNotIn("purge.articles.keepdays", self.read("Tolvane.ini"))
        self.assertEqual(self.config("get", "purge.articles.keepdays").stdout, "purge.articles.keepdays=7\n")
        self.assertIn("[Main]\r\nTab=1\r\n", self.read("Tolvane.ini"))

        # The server's group list with descriptions, a subscription, and the unsubscription.
        sdir = self.t.path("Server", "news.example.com")
        with open(os.path.join(sdir, "groups.txt"), "w", newline="") as f:
            f.write("comp.lang.c 10 1 y\r\ncomp.os.linux 5 1 y\r\nde.talk 3 1 y\r\n")
        with open(os.path.join(sdir, "grpdescs.txt"), "w", newline="") as f:
            f.write("comp.lang.c\tThe C language\r\nde.talk\tPlaudern\r\n")
        self.assertEqual(self.config("groups", "news.example.com:563", "comp.*").stdout,
                         "  comp.lang.c\tThe C language\n  comp.os.linux\t\n")
        groups = self.read("Groups.hst")  # with the internal groups Tolvane added at its start
        self.config("subscribe", "news.example.com", "comp.lang.c", "de.talk")
        self.assertEqual(self.read("Groups.hst"), groups + "comp.lang.c\r\nde.talk\r\n")
        self.assertEqual(self.read("Pulls.hst"), "comp.lang.c,news.example.com\r\nde.talk,news.example.com\r\n")
        self.assertTrue(os.path.isdir(self.t.path("Groups", "comp.lang.c")))
        self.assertIn("* comp.lang.c", self.config("groups", "news.example.com").stdout)
        self.config("unsubscribe", "de.talk")
        self.assertEqual(self.read("Pulls.hst"), "comp.lang.c,news.example.com\r\n")

        # An edit of an existing server keeps its hand-made lines.
        with tolvane_control.connect(main_dir=self.t.main_dir) as c:
            c.call("ConfigNewsServerEdit", "news.old.example", {"readOnly": True, "threads": 3})
        self.assertEqual(self.read("Server/news.old.example/Server.ini"),
                         "; tuned by hand\r\n[Setup]\r\nRemoteTimeoutCommand=30\r\nReadOnly=1\r\n\r\n[Pull]\r\n"
                         "Threads=3\r\n")

    def test_2_mail_and_accounts(self):
        self.config("mailbox", "add", "pop.example.com/work:995", "joe", "admin", "--tls", "implicit", "--leave",
                    stdin="pw\n")
        self.assertEqual(self.read("SrvPOP3.hst"), "pop.example.com/work,995\r\n")
        self.assertEqual(self.read("Server/pop.example.com-work/Server.ini"),
                         "[POP3]\r\nLocalUser=admin\r\nFilterSection=*\r\nLeaveOnServer=1\r\n\r\n[Setup]\r\n"
                         "TLS=implicit\r\n")
        self.config("relay", "add", "smtp.example.com:587", "--tls", "starttls", "--user", "joe", stdin="pw\n")
        self.assertEqual(self.read("SrvSMTP.hst"), "smtp.example.com,587\r\n")
        self.assertEqual(self.read("Server/smtp.example.com/Server.ini"),
                         "[Setup]\r\nTLS=starttls\r\n\r\n[SMTP]\r\nAUTH=1\r\n")
        self.config("account", "add", "reader", "--model", "admin")
        self.assertIn("reader", self.t.ctl("account", "list").stdout)
        self.config("relay", "remove", "smtp.example.com:587")
        self.assertEqual(self.read("SrvSMTP.hst"), "")
        self.assertFalse(os.path.exists(self.t.path("Server", "smtp.example.com")))

    def test_3_bad_input_is_refused_and_writes_nothing(self):
        before = self.snapshot()
        cases = [
            (("news-server", "add", "../evil"), "server"),
            (("news-server", "add", "news.bad:0"), "server: port 0"),
            (("news-server", "add", "news.bad:70000"), "server: port 70000"),
            (("news-server", "add", "news.old.example"), "already configured"),
            (("news-server", "add", "bad\x01host"), "server"),
            (("subscribe", "news.old.example", "a/b"), "groups"),
            (("subscribe", "news.old.example", ".."), "groups"),
            (("subscribe", "no.such.server", "comp.lang.c"), "server"),
            (("groups", "news.old.example", "comp.[abc"), "wildmat"),
            (("mailbox", "add", "pop.other.example", "u", "nosuchaccount"), "localUser"),
            (("set", "local.port.nntp", "70000"), "local.port.nntp"),
            (("set", "mail.leaveonserver", "perhaps"), "mail.leaveonserver"),
            (("set", "no.such.key", "1"), "key"),
            (("account", "add", "../x"), "name"),
            (("news-server", "add", "tls.example", "--tls", "sometimes"), "tls"),
        ]
        for args, field in cases:
            r = self.config(*args, stdin="pw\n", ok=False)
            self.assertNotEqual(r.returncode, 0, args)
            self.assertIn(field, r.stderr, args)
        self.assertEqual(self.snapshot(), before)

    def test_4_a_hand_edit_after_the_read_is_refused(self):
        with tolvane_control.connect(main_dir=self.t.main_dir) as c:
            stamps = c.call("ConfigSettingList")["stamps"]
            with open(self.t.path("Tolvane.ini"), "ab") as f:
                f.write(b"; edited meanwhile\r\n")
            with self.assertRaises(tolvane_control.TolvaneError) as e:
                c.call("ConfigSettingSet", "pull.limit", "7", {"stamps": stamps})
            self.assertIn("Tolvane.ini was changed on disk", str(e.exception))
        self.assertNotIn("pull.limit=7", self.read("Tolvane.ini"))


OK, WHY = inn_peer.available()


@unittest.skipUnless(OK, WHY)
class SubscribeAndPullFromInn(unittest.TestCase):
    def test_subscription_made_by_the_commands_is_pulled(self):
        with inn_peer.InnPeer(["cfg.test", "cfg.other"]).setup().start() as inn:
            inn.seed([("<%d.cfg@inn.invalid>" % i,
                       inn_peer.make_article("cfg.test", "<%d.cfg@inn.invalid>" % i)) for i in range(1, 6)])
            with Tolvane("[Setup]\r\nlocal.autostart.nntp=0\r\nlocal.autostart.pop3=0\r\n"
                         "local.autostart.smtp=0\r\n") as t:
                t.start()
                run = lambda *a: subprocess.run([TOLVANECTL_BIN, "--main-dir", t.main_dir, "config", *a],
                                                capture_output=True, text=True, timeout=60)
                self.assertEqual(run("news-server", "add", "127.0.0.1:%d" % inn.port).returncode, 0)
                r = run("news-server", "test", "127.0.0.1")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(json.loads(r.stdout)["greeting"][:3], "200", r.stdout)
                r = run("subscribe", "127.0.0.1:%d" % inn.port, "cfg.test")
                self.assertEqual(r.returncode, 0, r.stderr)
                t.ctl("call", "ControlRunNewsPull", "")
                t.ctl("call", "ControlWaitIdle", "0")
                with tolvane_control.connect(main_dir=t.main_dir) as c:
                    h = c.NewsGrpOpen("cfg.test")
                    self.assertEqual(c.NewsArtCount(h), 5, t.log())


if __name__ == "__main__":
    unittest.main()
