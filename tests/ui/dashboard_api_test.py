"""End to end: the dashboard's HTTP side of a running tolvane, with a plain HTTP client.

Logins (the administrator, an account with "Admin", refusals for others, wrong passwords damped), nothing but
the login page before a login, every change refused without the session's CSRF token or with a foreign
Origin or Host, old cookies, oversized bodies, path tricks, slow and idle clients: each gets its HTTP status,
nothing changes and the process goes on."""
import http.client
import json
import nntplib
import os
import shutil
import socket
import ssl
import tempfile
import time
import unittest

import tls_certs
from dashboard import ADMIN_PASSWORD, Client, start_dashboard
from tolvane_harness import wait_for


class DashboardApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = start_dashboard()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)

    def client(self, login=True):
        c = Client(self.t.ui_port)
        if login:
            self.assertEqual(c.login().status, 303)
            self.assertTrue(c.csrf)
        return c

    def nntp_running(self, c=None):
        return (c or self.client()).status()["servers"][0]["active"]

    def wait_nntp(self, c, running):
        """The state is shown from the next timer tick on."""
        return wait_for(lambda: self.nntp_running(c) == running, 15)

    def test_nothing_but_the_login_page_before_a_login(self):
        c = self.client(login=False)
        for path in ("/", "/log", "/commands", "/killlog", "/settings", "/servers", "/mail"):
            r = c.get(path)
            self.assertEqual((r.status, r.header("Location")), (303, "/login"), path)
        for path in ("/api/status", "/api/events?page=status"):
            self.assertEqual(c.get(path).status, 401, path)
        self.assertEqual(c.get("/login").status, 200)
        self.assertIn(b"<form method=\"post\" action=\"/login\"", c.get("/login").body)
        for path in ("/server", "/command", "/question", "/killlog/retrieve", "/reset", "/logout", "/settings/set",
                     "/settings/reset", "/servers/add", "/servers/remove", "/servers/subscribe",
                     "/servers/unsubscribe", "/mail/mailbox/add", "/mail/relay/add"):
            self.assertEqual(c.post(path, {"server": "nntp", "run": "0"}).status, 401, path)
        self.assertTrue(self.nntp_running())
        # A cookie this process never handed out is no session.
        c.cookie = "tolvane-%d=%s" % (self.t.ui_port, "ab" * 32)
        self.assertEqual(c.get("/").status, 303)

    def test_changes_need_the_token_and_this_origin(self):
        c = self.client()
        refusals = [
            ("no token", dict(csrf=False), {}, 403),
            ("forged token", dict(csrf=False), {"csrf": "0" * 64}, 403),
            ("foreign origin", dict(headers={"Origin": "http://evil.example"}), {}, 403),
            ("no origin", dict(origin=False), {}, 403),
            ("foreign referer", dict(origin=False, headers={"Referer": "http://evil.example/x"}), {}, 403),
        ]
        for name, kw, fields, status in refusals:
            f = {"server": "nntp", "run": "0"}
            f.update(fields)
            self.assertEqual(c.post("/server", f, **kw).status, status, name)
        self.assertTrue(self.nntp_running())
        self.assertIn("without a valid CSRF token was refused", self.t.log())
        # Another name for this address (a rebinding page) is refused before anything else.
        r = c.get("/", headers={"Host": "evil.example:%d" % self.t.ui_port})
        self.assertEqual(r.status, 421)
        # The same change done right.
        r = c.post("/server", {"server": "nntp", "run": "0"}, origin=False,
                   headers={"Referer": c.origin + "/"})
        self.assertEqual((r.status, r.header("Location")), (303, "/"))
        self.assertTrue(self.wait_nntp(c, False))
        self.assertIn("Dashboard (admin): stop the local NNTP server", self.t.log())
        self.assertIn("The local NNTP server is stopped.", c.get("/").text())
        self.assertEqual(c.post("/server", {"server": "nntp", "run": "1"}).status, 303)
        self.assertTrue(self.wait_nntp(c, True))

    def test_command_refusals(self):
        c = self.client()
        cases = [
            ({"name": "rebuildhistory"}, "Confirm the rebuild of the history first."),
            ({"name": "transfer", "arg": "7"}, "There is no such entry of the Online-Menu."),
            ({"name": "script", "arg": "../Tolvane.ini"}, "Unknown command."),
            ({"name": "format-disk"}, "Unknown command."),
        ]
        for fields, text in cases:
            r = c.post("/command", fields, json_answer=True)
            self.assertEqual((r.status, r.json()), (409, {"ok": False, "text": text}), fields)
        r = c.post("/question", {"id": "999", "button": "ok"}, json_answer=True)
        self.assertEqual(r.status, 409)
        self.assertIn("no longer asked", r.json()["text"])
        r = c.post("/killlog/retrieve", {"line": "00000000000000ff"}, json_answer=True)
        self.assertEqual(r.status, 409)

    def test_log_page_filter_and_resets(self):
        c = self.client()
        c.post("/server", {"server": "nntp", "run": "1"})  # a System line; refused changes gave warnings
        self.assertTrue(wait_for(lambda: "lvl-system" in c.get("/log").text(), 15))
        only = c.get("/log?lv=warning&lv=error").text()
        self.assertNotIn('<li class="lvl-system">', only)
        self.assertIn('checked> Warning', only)
        self.assertNotIn('checked> Info', only)
        # Counters reset: the status shows 0; the errors and warnings cleared.
        self.assertEqual(c.post("/reset", {"what": "3"}).status, 303)
        self.assertTrue(wait_for(lambda: "<p id=\"warnings-caption\">None.</p>" in c.get("/log").text(), 15))
        self.assertEqual(c.post("/reset", {"what": "9"}, json_answer=True).status, 409)
        self.assertIn("Dashboard (admin): reset the errors and warnings", self.t.log())

    def test_settings_page_shows_the_table_but_no_secret(self):
        t = self.t
        page = self.client().get("/settings").text()
        self.assertIn("<td><code>ui.port</code></td><td>%d</td><td>8119</td><td>integer 0 to 65535</td>"
                      "<td>port of the dashboard" % t.ui_port, page)
        self.assertIn("<td><code>pull.limit</code></td><td><span class=\"muted\">default</span></td>", page)
        self.assertIn("<td><code>accounts.keyphrase</code></td><td>(built in)</td>", page)

    def test_bad_requests(self):
        c = self.client()
        big = c.post("/server", {"server": "nntp", "run": "0", "pad": "x" * (1024 * 1024 + 10)})
        self.assertEqual(big.status, 413)
        self.assertTrue(self.nntp_running())
        for path in ("/../Tolvane.ini", "/assets/../Tolvane.ini", "/assets/%2e%2e/Tolvane.ini",
                     "/assets%2F..%2FTolvane.ini", "/%2e%2e%2fTolvane.ini", "/assets/", "/nope", "/Logs/0.log"):
            r = c.get(path)
            self.assertIn(r.status, (400, 404), path)
            self.assertNotIn(b"[Setup]", r.body, path)
            self.assertNotIn(b"Dashboard", r.body, path)
        self.assertEqual(c.get("/assets/ui.css").status, 200)

    def test_slow_and_idle_clients_leave_the_process_serving(self):
        port = self.t.ui_port
        slow = socket.create_connection(("127.0.0.1", port))
        slow.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)  # and never the end
        idle = []
        try:
            for _ in range(500):
                idle.append(socket.create_connection(("127.0.0.1", port)))
            # The servers and the control socket go on meanwhile.
            with nntplib.NNTP("127.0.0.1", self.t.nntp_port, timeout=30) as n:
                self.assertTrue(n.getwelcome().startswith("20"))
            self.assertEqual(self.t.message(2, 1), 0)
            # The slow client is dropped after its read time-out.
            slow.settimeout(30)
            answer = slow.recv(100)
            self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 4"), answer)
        finally:
            for s in idle:
                s.close()
            slow.close()
        self.assertTrue(wait_for(lambda: self._login_page_answers(), 60, 0.5))
        self.assertIsNone(self.t.proc.poll())

    def _login_page_answers(self):
        try:
            return Client(self.t.ui_port).get("/login").status == 200
        except OSError:
            return False

    def test_old_sessions_end_with_the_process(self):
        c = self.client()
        self.assertEqual(c.get("/").status, 200)
        self.t.stop()
        self.t.start()
        self.assertEqual(c.get("/").status, 303)
        self.assertEqual(c.post("/server", {"server": "nntp", "run": "0"}).status, 401)
        self.assertEqual(self.client().get("/").status, 200)


class DashboardBeyondLoopback(unittest.TestCase):
    """"ui.bind": another address only with TLS from the local servers' certificate."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-ui-tls-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_plain_http_beyond_loopback_is_refused_at_start(self):
        t = start_dashboard("ui.bind=127.0.0.2\n")
        self.addCleanup(t.__exit__, None, None, None)
        self.assertIn('"ui.bind" 127.0.0.2 refused', t.log())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.2", t.ui_port), timeout=5).close()
        self.assertEqual(Client(t.ui_port).get("/login").status, 200)  # loopback still served

    @unittest.skipUnless(shutil.which("openssl"), "openssl is missing")
    def test_https_on_the_bound_address_with_secure_cookies(self):
        self.assertTrue(tls_certs.make_certificates(self.dir))
        t = start_dashboard("ui.bind=127.0.0.2\nlocal.tls.cert=%s\nlocal.tls.key=%s\n" %
                            (os.path.join(self.dir, "srv.pem"), os.path.join(self.dir, "srv.key")))
        self.addCleanup(t.__exit__, None, None, None)
        host = "127.0.0.2:%d" % t.ui_port
        conn = http.client.HTTPSConnection("127.0.0.2", t.ui_port, timeout=30,
                                           context=ssl._create_unverified_context())
        conn.request("POST", "/login", body="user=admin&password=" + ADMIN_PASSWORD,
                     headers={"Host": host, "Origin": "https://" + host,
                              "Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 303)
        self.assertIn("; Secure", r.getheader("Set-Cookie"))
        conn.close()
        # The plain-HTTP origin of the same name is foreign there.
        conn = http.client.HTTPSConnection("127.0.0.2", t.ui_port, timeout=30,
                                           context=ssl._create_unverified_context())
        conn.request("POST", "/login", body="user=admin&password=x",
                     headers={"Host": host, "Origin": "http://" + host,
                              "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(conn.getresponse().status, 403)
        conn.close()
        # Plain HTTP on that address gets no page.
        with socket.create_connection(("127.0.0.2", t.ui_port), timeout=10) as s:
            s.sendall(b"GET /login HTTP/1.1\r\nHost: %s\r\n\r\n" % host.encode())
            s.settimeout(10)
            try:
                answer = s.recv(100)
            except OSError:
                answer = b""
            self.assertFalse(answer.startswith(b"HTTP/1.1 200"))


class DashboardLogins(unittest.TestCase):
    """A process of its own: the damping of failed logins is per address, and every test here fails some."""

    def setUp(self):
        self.t = start_dashboard()
        self.addCleanup(self.t.__exit__, None, None, None)

    def client(self):
        c = Client(self.t.ui_port)
        self.assertEqual(c.login().status, 303)
        return c

    def test_logins_then_damping(self):
        """In one order: the failures of the first part are below the damping's threshold."""
        t = self.t
        r = Client(t.ui_port).login(password="wrong")
        self.assertEqual(r.status, 401)
        self.assertIsNone(r.header("Set-Cookie"))
        # An ordinary account may not; one with "Admin" = "1" may.
        self.assertEqual(json.loads(t.ctl("call", "AccountAdd", "reader").stdout), 2)
        t.ctl("call", "AccountSetPassword", "reader", "pw-reader")
        self.assertEqual(Client(t.ui_port).login("reader", "pw-reader").status, 403)
        t.ctl("call", "AccountSetRight", "reader", "Admin", "1")
        c = Client(t.ui_port)
        self.assertEqual(c.login("reader", "pw-reader").status, 303)
        cookie = c.login("reader", "pw-reader").header("Set-Cookie")
        for part in ("HttpOnly", "SameSite=Strict", "Path=/", "Max-Age=28800"):
            self.assertIn(part, cookie)
        self.assertNotIn("Secure", cookie)  # plain HTTP on loopback
        self.assertIn("Dashboard: reader logged in from 127.0.0.1", t.log())
        # An account that accepts any password is refused, whatever is typed.
        t.ctl("call", "AccountSetPassword", "reader", "")
        self.assertEqual(Client(t.ui_port).login("reader", "anything").status, 403)
        self.assertNotIn("pw-reader", t.log())
        # Logging out ends the session.
        c = self.client()
        self.assertEqual(c.post("/logout").status, 303)
        self.assertEqual(c.get("/").status, 303)

        # Wrong passwords: after two, the address waits, even with the right one.
        # Each try while refused counts too: after six the wait is 8 s.
        statuses = [Client(self.t.ui_port).login("nobody", "x").status for i in range(6)]
        self.assertEqual(statuses, [401, 401, 401, 429, 429, 429])
        r = Client(self.t.ui_port).login()
        self.assertEqual(r.status, 429)  # even the right password waits
        # After the wait it names (trying meanwhile would prolong it) the right password works again.
        time.sleep(int(r.header("Retry-After")) + 0.5)
        self.assertEqual(Client(self.t.ui_port).login().status, 303)

if __name__ == "__main__":
    unittest.main()
