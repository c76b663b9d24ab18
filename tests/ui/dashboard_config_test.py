"""End to end: the dashboard's configuration pages of a running tolvane (settings, news servers with their
groups, mailboxes and relays), each change through the same control methods as tolvanectl config: what a
form sets lands in the file, a refusal names the field and writes nothing, and each change needs the token and
is logged with the account's name."""
import html
import os
import re
import unittest

from dashboard import Client, start_dashboard


class DashboardConfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = start_dashboard()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)

    def setUp(self):
        self.c = Client(self.t.ui_port)
        self.assertEqual(self.c.login().status, 303)

    def read(self, *name):
        p = self.t.path(*name)
        if not os.path.exists(p):
            return ""
        with open(p, newline="") as f:
            return f.read()

    def change(self, path, fields, ok=True):
        """A form sent as a page sends it; the page it goes back to shows the outcome."""
        r = self.c.post(path, fields)
        self.assertEqual(r.status, 303, path)
        page = self.c.get(r.header("Location")).text()
        m = re.search(r'<p class="flash (ok|refused)">([^<]*)</p>', page)
        self.assertIsNotNone(m, path)
        self.assertEqual(m.group(1), "ok" if ok else "refused", m.group(2))
        return html.unescape(m.group(2)), page

    def test_settings_set_refused_and_reset(self):
        text, page = self.change("/settings/set", {"key": "ui.session.minutes", "value": "90"})
        self.assertEqual(text, 'Set ui.session.minutes to "90".')
        self.assertIn("ui.session.minutes=90\r\n", self.read("Tolvane.ini"))
        self.assertIn('id="set-ui.session.minutes" name="value" autocomplete="off" value="90"', page)
        self.assertIn("Dashboard (admin): set ui.session.minutes to \"90\"", self.t.log())
        # Out of the table's bounds, or no key at all: refused with the field named, the file unchanged.
        before = self.read("Tolvane.ini")
        for fields, field in (({"key": "ui.session.minutes", "value": "0"}, "ui.session.minutes: "),
                              ({"key": "ui.session.minutes", "value": "many"}, "ui.session.minutes: "),
                              ({"key": "no.such.key", "value": "1"}, "key: ")):
            text, _ = self.change("/settings/set", fields, ok=False)
            self.assertTrue(text.startswith(field), text)
        self.assertEqual(self.read("Tolvane.ini"), before)
        # Without the token nothing is set.
        self.assertEqual(self.c.post("/settings/set", {"key": "ui.session.minutes", "value": "5"},
                                     csrf=False).status, 403)
        self.change("/settings/reset", {"key": "ui.session.minutes"})
        self.assertNotIn("ui.session.minutes", self.read("Tolvane.ini"))

    def test_news_servers_and_groups(self):
        text, page = self.change("/servers/add", {"server": "news.example.com:563", "tls": "implicit",
                                                  "user": "joe", "password": "pw-not-shown"})
        self.assertEqual(text, "Added news server news.example.com,563.")
        self.assertIn("news.example.com,563\r\n", self.read("Server.hst"))
        self.assertIn("TLS=implicit", self.read("Server", "news.example.com", "Server.ini"))
        self.assertNotIn("pw-not-shown", page + self.t.log())
        # Unsafe or bad server names are refused and nothing is written.
        before = self.read("Server.hst")
        for server in ("../etc", "news.example.com:70000", "a\tb", ""):
            text, _ = self.change("/servers/add", {"server": server}, ok=False)
            self.assertTrue(text.startswith("server: "), text)
        text, _ = self.change("/servers/add", {"server": "news.example.com"}, ok=False)
        self.assertIn("already configured", text)
        self.assertEqual(self.read("Server.hst"), before)
        self.assertFalse(os.path.exists(self.t.path("etc")))

        # The server's group list with the search box, and a subscription from it.
        with open(self.t.path("Server", "news.example.com", "groups.txt"), "w", newline="") as f:
            f.write("comp.lang.c 10 1 y\r\ncomp.os.linux 5 1 y\r\nde.talk 3 1 y\r\n")
        with open(self.t.path("Server", "news.example.com", "grpdescs.txt"), "w", newline="") as f:
            f.write("comp.lang.c\tThe C <language>\r\n")
        page = self.c.get("/servers?server=news.example.com&q=lang").text()
        self.assertIn('value="comp.lang.c"', page)
        self.assertIn("The C &lt;language&gt;", page)
        self.assertNotIn('value="de.talk"', page)
        self.assertIn("1 group(s)", page)
        self.assertIn('value="de.talk"', self.c.get("/servers?server=news.example.com&q=de.*").text())
        text, page = self.change("/servers/subscribe", {"server": "news.example.com", "group": "comp.lang.c",
                                                        "groups": "de.talk\r\nalt.test"})
        self.assertEqual(text, "Subscribed 3 group(s) at news.example.com.")
        self.assertEqual(self.read("Pulls.hst"),
                         "comp.lang.c,news.example.com\r\nde.talk,news.example.com\r\nalt.test,news.example.com\r\n")
        self.assertIn("subscribed", page)
        text, _ = self.change("/servers/subscribe", {"server": "news.example.com", "groups": "../x"}, ok=False)
        self.assertTrue(text.startswith("group"), text)
        self.change("/servers/unsubscribe", {"server": "news.example.com", "group": ["de.talk", "alt.test"]})
        self.assertEqual(self.read("Pulls.hst"), "comp.lang.c,news.example.com\r\n")

        # The list, then the removal with the server's directory.
        self.assertIn("news.example.com,563", self.c.get("/servers").text())
        self.change("/servers/remove", {"server": "news.example.com"})
        self.assertNotIn("news.example.com", self.read("Server.hst") + self.read("Pulls.hst"))
        self.assertFalse(os.path.exists(self.t.path("Server", "news.example.com")))
        self.assertIn("Dashboard (admin): removed news server news.example.com", self.t.log())

    def test_mailboxes_and_relays(self):
        text, _ = self.change("/mail/mailbox/add", {"server": "pop.example.com:995", "user": "joe",
                                                    "localUser": "admin", "tls": "implicit", "leave": "1",
                                                    "password": "pw"})
        self.assertEqual(text, "Added mailbox pop.example.com,995.")
        self.assertEqual(self.read("SrvPOP3.hst"), "pop.example.com,995\r\n")
        self.assertIn("LeaveOnServer=1", self.read("Server", "pop.example.com", "Server.ini"))
        # An unknown local account or an unsafe host: refused, the field named.
        for fields, field in (({"server": "pop2.example.com", "user": "joe", "localUser": "nobody"}, "localUser: "),
                              ({"server": "pop/../..", "user": "joe", "localUser": "admin"}, "server: ")):
            text, _ = self.change("/mail/mailbox/add", fields, ok=False)
            self.assertTrue(text.startswith(field), text)
        self.assertEqual(self.read("SrvPOP3.hst"), "pop.example.com,995\r\n")

        self.change("/mail/relay/add", {"server": "smtp.example.com:587", "tls": "starttls", "user": "joe",
                                        "password": "pw", "preferred": "1"})
        self.assertEqual(self.read("SrvSMTP.hst"), "smtp.example.com,587\r\n")
        self.assertIn("preferred.smtpserver=smtp.example.com", self.read("Tolvane.ini"))
        text, _ = self.change("/mail/relay/add", {"server": "smtp.example.com"}, ok=False)
        self.assertIn("already configured", text)
        page = self.c.get("/mail").text()
        self.assertIn("pop.example.com,995", page)
        self.assertRegex(page, r"smtp\.example\.com,587</td><td>starttls</td><td>joe</td><td>yes</td><td>preferred")
        self.assertIn("Dashboard (admin): added relay smtp.example.com,587", self.t.log())


if __name__ == "__main__":
    unittest.main()
