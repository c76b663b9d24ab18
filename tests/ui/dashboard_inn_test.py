"""End to end in a real headless Chromium against a private INN: the operator starts a pull from the commands
page and watches its progress and end on the status page, answers the "?" password question of the stored
login so that the pull logs in, answers a script's inputbox, and marks a killed article in the kill log, which
the next pull then fetches."""
import nntplib
import os
import shutil
import socket
import subprocess
import unittest

import inn_peer
from dashboard import ADMIN_PASSWORD, Browser, browser_available, start_dashboard
from tolvane_harness import free_port, wait_for

OK, WHY = browser_available()
if OK:
    OK, WHY = inn_peer.available()
GROUP = "ui.pull"
COUNT = 1500
USER, PASSWORD = "uireader", "inn-pw-7"


def reader_with_login(inn):
    """A stand-alone nnrpd on a free port of its own, where reading needs USER's login; the port."""
    etc = inn._path("etc-login")
    shutil.copytree(inn._path("etc"), etc, symlinks=True)
    crypted = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD, text=True,
                             capture_output=True, check=True, timeout=30).stdout.strip()
    with open(os.path.join(etc, "newsusers"), "w") as f:
        f.write("%s:%s\n" % (USER, crypted))
    with open(os.path.join(etc, "readers.conf"), "w") as f:
        f.write('auth "login" {\n  hosts: "localhost, 127.0.0.1"\n  auth: "ckpasswd -f %s"\n}\n'
                'access "login" {\n  users: "%s"\n  newsgroups: "*"\n  access: RPA\n}\n'
                % (os.path.join(etc, "newsusers"), USER))
    with open(inn.conf) as f:
        lines = [l for l in f.read().splitlines() if l.split(":", 1)[0].strip() != "pathetc"]
    with open(os.path.join(etc, "inn.conf"), "w") as f:
        f.write("\n".join(lines + ["pathetc: " + etc]) + "\n")
    for root, dirs, files in os.walk(etc):
        for n in dirs:
            os.chmod(os.path.join(root, n), 0o755)
        for n in files:
            if not os.path.islink(os.path.join(root, n)):
                os.chmod(os.path.join(root, n), 0o644)
    port = free_port()
    env = dict(os.environ, INNCONF=os.path.join(etc, "inn.conf"))
    out = open(inn._path("log", "nnrpd-login.stdout"), "wb")
    proc = subprocess.Popen([os.path.join(inn_peer.NEWSBIN, "nnrpd"), "-D", "-f", "-b", "127.0.0.1", "-p", str(port)],
                            env=env, stdout=out, stderr=subprocess.STDOUT, user="news", group="news",
                            extra_groups=[], start_new_session=True)
    inn.readers.append(proc)  # stopped with the INN
    assert wait_for(lambda: _connects(port), 30, 0.1), "nnrpd did not come up"
    return port


def _connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


@unittest.skipUnless(OK, WHY)
class DashboardWithInn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inn = inn_peer.InnPeer([GROUP]).setup().start()
        arts = []
        for i in range(1, COUNT + 1):
            mid = "<%d.ui@upstream.invalid>" % i
            subject = "spam offer %d" % i if i % 500 == 0 else "article %d" % i
            arts.append((mid, inn_peer.make_article(GROUP, mid, subject=subject)))
        assert cls.inn.seed(arts) == COUNT
        assert cls.inn.wait_count(GROUP, COUNT) >= COUNT
        reader = reader_with_login(cls.inn)

        def setup(d):
            files = {"Server.hst": "127.0.0.1,%d\r\n" % reader, "Groups.hst": GROUP + "\r\n",
                     "Pulls.hst": GROUP + ",127.0.0.1\r\n", "Scores.hst": "[%s]\r\n-500 Subject spam\r\n" % GROUP,
                     "ask.tsc": '#!ts2\r\nvar($name, $ok)\r\n$name = inputbox("Your name?", "Ask", "", $ok)\r\n'
                                'print("got ", $name, " ", $ok)\r\nquit(0)\r\n'}
            for name, text in files.items():
                with open(os.path.join(d, name), "w", newline="") as f:
                    f.write(text)
        cls.t = start_dashboard("pull.limit.first=0\npull.limit=0\npull.pipeline=1\n", setup=setup)
        cls.t.ctl("call", "ControlSetLogin", "127.0.0.1", USER, "?")
        cls.b = Browser()
        cls.b.login(cls.t.ui_port)

    @classmethod
    def tearDownClass(cls):
        cls.b.quit()
        cls.t.__exit__(None, None, None)
        cls.inn.__exit__(None, None, None)

    def page(self, path):
        self.b.driver.get("http://127.0.0.1:%d%s" % (self.t.ui_port, path))
        self.assertTrue(self.b.live())

    def answer(self, text, button="ok"):
        """Answers the one question on the page (it appears without a reload)."""
        d = self.b.driver
        self.assertTrue(wait_for(lambda: d.find_elements("css selector", "#questions form"), 60, 0.1))
        form = d.find_element("css selector", "#questions form")
        qid = form.find_element("name", "id").get_attribute("value")
        if text is not None:
            field = d.find_element("id", "q%s-value" % qid)
            # The dialog takes the focus.
            self.assertEqual(d.switch_to.active_element.get_attribute("id"), "q%s-value" % qid)
            field.send_keys(text)
        self.b.screenshot("question-" + qid)
        d.find_element("id", "q%s-%s" % (qid, button)).click()
        self.assertTrue(self.b.wait_text("flash", lambda t: "Answered." in t))

    def count(self):
        """Articles in the group (asking by Message-ID would queue an unknown one for the next pull)."""
        with nntplib.NNTP("127.0.0.1", self.t.nntp_port, user="admin", password=ADMIN_PASSWORD, timeout=30) as n:
            return n.group(GROUP)[1]

    def subjects(self):
        with nntplib.NNTP("127.0.0.1", self.t.nntp_port, user="admin", password=ADMIN_PASSWORD, timeout=30) as n:
            _, _, first, last, _ = n.group(GROUP)
            return [o["subject"] for _, o in n.over((first, last))[1]]

    def pull(self):
        self.page("/commands")
        self.b.click("cmd-transfer")
        self.assertTrue(self.b.wait_text("flash", lambda t: "Transfers started." in t))

    def test_1_pull_with_the_password_asked_then_a_killed_article_fetched(self):
        b = self.b
        self.pull()
        # The stored login has "?" for the password: the pull asks on the open page.
        self.answer(PASSWORD)
        self.page("/")
        seen = set()

        def ended():
            tasks = b.text("status-tasks")
            if "Tasks: 1" in tasks:
                seen.add("running")
            return "Tasks: 0" in tasks and "Articles stored {:,}".format(COUNT - 3) in b.text("status-counters")
        self.assertTrue(wait_for(ended, 120, 0.1), self.t.log()[-3000:])
        self.assertIn("running", seen)
        b.screenshot("status-after-pull")
        self.assertIn("Dashboard (admin): answered \"127.0.0.1\" with ok", self.t.log())
        self.assertNotIn(PASSWORD, self.t.log())
        self.assertEqual(self.count(), COUNT - 3)

        # The kill log: filter, mark one line, fetch it with the next pull.
        self.page("/killlog?text=spam+offer+1000")
        rows = b.driver.find_elements("css selector", "#killlog tbody tr")
        self.assertEqual(len(rows), 1)
        self.assertIn("<1000.ui@upstream.invalid>", rows[0].text)
        b.screenshot("killlog")
        rows[0].find_element("css selector", "input[type=checkbox]").click()
        b.click("retrieve")
        self.assertTrue(b.wait_text("flash", lambda t: "1 article(s) will be fetched by the next pull." in t))
        with open(self.t.path("Server", "127.0.0.1", "getmids.txt")) as f:
            self.assertEqual(f.read().split(), ["<1000.ui@upstream.invalid>"])
        with open(self.t.path("Groups", "Kills.log")) as f:
            kills = f.read()
        self.assertNotIn("<1000.ui@upstream.invalid>", kills)
        self.assertIn("<500.ui@upstream.invalid>", kills)
        self.pull()
        self.assertTrue(wait_for(lambda: self.count() == COUNT - 2, 60, 0.5))
        spam = [x for x in self.subjects() if x.startswith("spam")]
        self.assertEqual(spam, ["spam offer 1000"])

    def test_2_a_scripts_inputbox(self):
        self.page("/commands")
        self.b.driver.find_element("id", "script-arg").send_keys("ask.tsc")
        self.b.click("cmd-script")
        self.answer("Operator")
        self.assertTrue(self.t.wait_log("> got Operator 1", 30), self.t.log()[-2000:])


if __name__ == "__main__":
    unittest.main()
