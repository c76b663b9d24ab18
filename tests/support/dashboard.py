"""The dashboard of a running tolvane in tests: a Tolvane with the dashboard on, a small HTTP client that keeps
the session cookie and CSRF token, and a headless Chromium driven through chromedriver (started and stopped by
the test)."""
import http.client
import json
import os
import re
import shutil
import tempfile
import urllib.parse

from tolvane_harness import Tolvane, free_port, wait_for

ADMIN_PASSWORD = "dash-secret"


def dashboard_ini(ui_port, extra=""):
    nntp, pop3, smtp = free_port(), free_port(), free_port()
    return ("[Setup]\nui.port=%d\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\n"
            "local.timeout.quitdelay=0\nlog.file.refresh=1\nui.prompt.seconds=60\n%s" %
            (ui_port, nntp, pop3, smtp, extra)), nntp


def start_dashboard(extra_ini="", setup=None):
    """A started tolvane with the dashboard on a free port and the administrator's password set."""
    port = free_port()
    ini, nntp = dashboard_ini(port, extra_ini)
    t = Tolvane(ini, setup=setup)
    t.start()
    t.ui_port = port
    t.nntp_port = nntp
    t.ctl("call", "AccountSetPassword", "admin", ADMIN_PASSWORD)
    return t


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)


class Client:
    """One browser-like client of the dashboard (plain HTTP, no redirects followed)."""

    def __init__(self, port, host="127.0.0.1"):
        self.port, self.host = port, host
        self.cookie = None
        self.csrf = None

    @property
    def origin(self):
        return "http://%s:%d" % (self.host, self.port)

    def request(self, method, path, body=None, headers=None, origin=True, cookie=True, json_answer=False):
        h = {"Host": "%s:%d" % (self.host, self.port)}
        if cookie and self.cookie:
            h["Cookie"] = self.cookie
        if method == "POST" and origin:
            h["Origin"] = self.origin
        if json_answer:
            h["Accept"] = "application/json"
        if isinstance(body, dict):
            body = urllib.parse.urlencode(body, doseq=True)
            h["Content-Type"] = "application/x-www-form-urlencoded"
        h.update(headers or {})
        c = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, fields=None, csrf=True, **kw):
        fields = dict(fields or {})
        if csrf and self.csrf:
            fields.setdefault("csrf", self.csrf)
        return self.request("POST", path, body=fields, **kw)

    def login(self, user="admin", password=ADMIN_PASSWORD):
        r = self.post("/login", {"user": user, "password": password}, csrf=False)
        cookie = r.header("Set-Cookie")
        if r.status == 303 and cookie:
            self.cookie = cookie.split(";", 1)[0]
            page = self.get("/")
            m = re.search(r'data-csrf="([0-9a-f]+)"', page.text())
            self.csrf = m.group(1) if m else None
        return r

    def status(self):
        return self.get("/api/status").json()


# ---- the browser ----------------------------------------------------------------------------------------------

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def browser_available():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False, "python3-selenium is not installed"
    for p in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(p):
            return False, p + " is missing"
    return True, ""


def artefact_dir():
    d = os.environ.get("TOLVANE_ARTEFACTS") or os.path.join(os.getcwd(), "ui-artefacts")
    os.makedirs(d, exist_ok=True)
    return d


class Browser:
    """A headless Chromium with a fresh profile, through a chromedriver on a free port."""

    def __init__(self, width=1200, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="tolvane-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--user-data-dir=" + self.profile,
                  "--window-size=%d,%d" % (width, height)):
            options.add_argument(a)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        self.service = Service(CHROMEDRIVER, port=free_port())
        self.driver = webdriver.Chrome(service=self.service, options=options)
        self.driver.set_page_load_timeout(30)

    def quit(self):
        try:
            self.driver.quit()
        finally:
            self.service.stop()
            shutil.rmtree(self.profile, ignore_errors=True)

    def screenshot(self, name):
        self.driver.save_screenshot(os.path.join(artefact_dir(), name + ".png"))

    def login(self, port, user="admin", password=ADMIN_PASSWORD):
        from selenium.webdriver.common.by import By
        d = self.driver
        d.get("http://127.0.0.1:%d/login" % port)
        if not d.find_elements(By.ID, "user"):  # logged in already: the login page sends to the status
            return
        d.find_element(By.ID, "user").send_keys(user)
        d.find_element(By.ID, "password").send_keys(password)
        d.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
        wait_for(lambda: d.find_elements(By.ID, "status-line"), 20)

    def text(self, element_id):
        from selenium.webdriver.common.by import By
        els = self.driver.find_elements(By.ID, element_id)
        try:
            return els[0].text if els else ""
        except Exception:  # replaced by a live update between find and read
            return ""

    def wait_text(self, element_id, predicate, timeout=30):
        return wait_for(lambda: predicate(self.text(element_id)), timeout, 0.1)

    def click(self, element_id):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, element_id).click()

    def live(self, timeout=20):
        """Waits until the page's live updates have arrived once."""
        return wait_for(lambda: self.driver.execute_script(
            "return document.body.getAttribute('data-live') === '1'"), timeout, 0.1)
