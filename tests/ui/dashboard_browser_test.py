"""End to end in a real headless Chromium: an operator logs in to the dashboard of a running tolvane, watches the
status change live when a posting lands in the news outbox, and stops and starts the local NNTP server from the
page, and sets a setting on the settings page and sees it in "Tolvane.ini". Screenshots of each page go to the build directory's ui-artefacts."""
import nntplib
import os
import unittest

from dashboard import ADMIN_PASSWORD, Browser, browser_available, start_dashboard
from tolvane_harness import wait_for

OK, WHY = browser_available()


def remote_news_setup(port):
    def setup(d):
        for name, text in (("Server.hst", "127.0.0.1,%d\r\n" % port), ("Groups.hst", "ui.test\r\n"),
                           ("Pulls.hst", "ui.test,127.0.0.1\r\n")):
            with open(os.path.join(d, name), "w", newline="") as f:
                f.write(text)
    return setup


@unittest.skipUnless(OK, WHY)
class DashboardInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = start_dashboard(setup=remote_news_setup(9))  # nothing listens there: postings stay queued
        cls.b = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.b.quit()
        cls.t.__exit__(None, None, None)

    def setUp(self):
        self.b.login(self.t.ui_port)
        self.b.live()

    def post(self, mid):
        with nntplib.NNTP("127.0.0.1", self.t.nntp_port, user="admin", password=ADMIN_PASSWORD, timeout=30) as n:
            n.post(("From: op@client.example\r\nSubject: to the outbox\r\nNewsgroups: ui.test\r\n"
                    "Message-ID: %s\r\n\r\nbody\r\n" % mid).encode())

    def test_status_follows_the_news_outbox(self):
        b = self.b
        self.assertEqual(b.text("news-out"), "0")
        self.assertIn("N/M=0/0", b.text("status-line"))
        b.screenshot("status")
        self.post("<ui.1@client.example>")
        # No reload: the live update brings the new counts.
        self.assertTrue(b.wait_text("news-out", lambda t: t == "1"))
        self.assertTrue(b.wait_text("status-line", lambda t: "N/M=1/0" in t))

    def test_stop_and_start_the_nntp_server(self):
        b = self.b
        b.click("srv-nntp")
        self.assertTrue(b.wait_text("flash", lambda t: "The local NNTP server is stopped." in t))
        self.assertTrue(b.wait_text("servers", lambda t: "Start NNTP" in t))
        with self.assertRaises(OSError):
            nntplib.NNTP("127.0.0.1", self.t.nntp_port, timeout=10)
        b.screenshot("status-nntp-stopped")
        b.click("srv-nntp")
        self.assertTrue(b.wait_text("flash", lambda t: "The local NNTP server is running." in t))
        with nntplib.NNTP("127.0.0.1", self.t.nntp_port, timeout=30) as n:
            self.assertTrue(n.getwelcome().startswith("20"))
        self.assertTrue(b.wait_text("servers", lambda t: "Stop NNTP" in t))
        self.assertIn("Dashboard (admin): start the local NNTP server", self.t.log())

    def test_set_and_reset_a_setting_on_the_page(self):
        b = self.b
        b.driver.get("http://127.0.0.1:%d/settings" % self.t.ui_port)
        field = b.driver.find_element("id", "set-ui.prompt.seconds")
        field.clear()
        field.send_keys("75")
        b.click("set-ui.prompt.seconds-btn")
        self.assertTrue(b.wait_text("flash", lambda t: 'Set ui.prompt.seconds to "75".' in t))
        with open(self.t.path("Tolvane.ini"), newline="") as f:
            self.assertIn("ui.prompt.seconds=75\r\n", f.read())
        # Out of bounds: the refusal names the key on the page.
        field = b.driver.find_element("id", "set-ui.prompt.seconds")
        field.clear()
        field.send_keys("0")
        b.click("set-ui.prompt.seconds-btn")
        self.assertTrue(b.wait_text("flash", lambda t: t.startswith("ui.prompt.seconds: ")))
        b.screenshot("settings-refused")
        b.click("reset-ui.prompt.seconds")
        self.assertTrue(b.wait_text("flash", lambda t: "Reset ui.prompt.seconds to its default." in t))
        with open(self.t.path("Tolvane.ini"), newline="") as f:
            self.assertNotIn("ui.prompt.seconds", f.read())

    def test_each_page_without_and_with_a_narrow_window(self):
        b = self.b
        for path, name in (("/log", "log"), ("/commands", "commands"), ("/killlog", "killlog"),
                           ("/settings", "settings"), ("/servers", "servers"), ("/mail", "mail"),
                           ("/", "status")):
            b.driver.get("http://127.0.0.1:%d%s" % (self.t.ui_port, path))
            self.assertTrue(b.driver.find_elements("css selector", "h1"), path)
            b.screenshot(name)
        b.driver.set_window_size(380, 800)
        try:
            b.driver.get("http://127.0.0.1:%d/" % self.t.ui_port)
            # Nothing wider than the window but the tables' own scroll boxes.
            self.assertTrue(b.driver.execute_script("return document.documentElement.scrollWidth <= "
                                                    "window.innerWidth + 1"))
            b.screenshot("status-narrow")
        finally:
            b.driver.set_window_size(1200, 900)


if __name__ == "__main__":
    unittest.main()
