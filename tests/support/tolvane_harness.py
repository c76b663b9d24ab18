"""Runs a real tolvane process on a temporary MainDir for end-to-end tests (loopback only, bounded waits)."""
import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TOLVANE_BIN = os.environ.get("TOLVANE_BIN", "tolvane")
TOLVANECTL_BIN = os.environ.get("TOLVANECTL_BIN", "tolvanectl")


# Ports handed to servers that a test starts. They lie below the kernel's ephemeral range, so neither the
# outgoing connections of any process nor another program's bind to port 0 can take one between the moment
# it is picked and the moment the server binds it. Each port picked is reserved by an flock() on a file in a
# directory shared by all test processes of the machine; the lock lasts as long as this process (the kernel
# drops it when the process ends, however it ends), so two tests running in parallel never get the same port.
PORT_RANGE = (20000, 32000)
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "tolvane-test-ports")
_reserved_ports = {}


def _port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A TCP port on 127.0.0.1 that is free and reserved for this process (see PORT_RANGE)."""
    os.makedirs(PORT_LOCK_DIR, mode=0o1777, exist_ok=True)
    rng = random.Random()
    for _ in range(2000):
        port = rng.randrange(*PORT_RANGE)
        if port in _reserved_ports:
            continue
        fd = os.open(os.path.join(PORT_LOCK_DIR, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if not _port_free(port):
            os.close(fd)
            continue
        _reserved_ports[port] = fd
        return port
    raise RuntimeError("no free loopback port in %d-%d" % PORT_RANGE)


def wait_for(predicate, timeout=15.0, step=0.05):
    """Polls predicate until it is true or the time-out passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Tolvane:
    """One tolvane process. Use as a context manager; the directory is removed afterwards."""

    def __init__(self, ini="", main_dir=None, setup=None):
        self.owns_dir = main_dir is None
        self.main_dir = main_dir or tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.proc = None
        if setup:
            setup(self.main_dir)
        if ini:
            with open(os.path.join(self.main_dir, "Tolvane.ini"), "w", newline="") as f:
                f.write(ini.replace("\r\n", "\n").replace("\n", "\r\n"))
        self._dashboard_off_unless_asked()

    def _dashboard_off_unless_asked(self):
        """Tests run side by side: the dashboard's fixed default port stays off unless a test sets "ui.port"."""
        path = self.path("Tolvane.ini")
        try:
            with open(path, "rb") as f:
                text = f.read().decode("latin-1")
        except FileNotFoundError:
            text = ""
        if "ui.port" in text:
            return
        m = re.search(r"(?im)^\[setup\][ \t]*\r?\n", text)
        if m:
            text = text[:m.end()] + "ui.port=0\r\n" + text[m.end():]
        else:
            text += ("" if not text or text.endswith("\n") else "\r\n") + "[Setup]\r\nui.port=0\r\n"
        with open(path, "wb") as f:
            f.write(text.encode("latin-1"))

    def path(self, *parts):
        return os.path.join(self.main_dir, *parts)

    def start(self, *args, wait_socket=True, wrapper=()):
        """wrapper: a command that runs tolvane in its own process (it must exec it), e.g. ("prlimit", ...)."""
        self.stderr_path = self.path("stderr.txt")
        rebuilds_lists = not os.path.exists(self.path("Server", "alldescs.txt"))
        self.proc = subprocess.Popen([*wrapper, TOLVANE_BIN, "--main-dir", self.main_dir, *args],
                                     stdout=subprocess.DEVNULL, stderr=open(self.stderr_path, "wb"))
        if wait_socket:
            try:
                self._wait_started(rebuilds_lists)
            except BaseException:
                # A start that failed half-way still leaves no process behind (setUpClass callers get no
                # tearDownClass then).
                self.stop()
                raise
        return self

    def _wait_started(self, rebuilds_lists):
        ok = wait_for(lambda: self.proc.poll() is not None or
                      (os.path.exists(self.path("tolvane.sock")) and "Configuration loaded" in self.log()), 60)
        if not ok or self.proc.poll() is not None:
            raise RuntimeError("tolvane did not start: " + self.log() + self.stderr())
        # Wait until start-up (servers, first tick) has passed: the control socket answers.
        self.ctl("call", "ControlGetVersion")
        # A missing list of all groups is rebuilt by a task at start: tests begin once it has ended.
        if rebuilds_lists:
            wait_for(lambda: "{rebuild global lists} End" in self.log(), 60)

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("latin-1")
        except (AttributeError, FileNotFoundError):
            return ""

    def ctl(self, *args, check=True, input=None):
        """input: the text given on standard input (none: an empty one)."""
        r = subprocess.run([TOLVANECTL_BIN, "--main-dir", self.main_dir, *args], input=input or "",
                           capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise RuntimeError("tolvanectl %s failed: %s" % (args, r.stderr))
        return r

    def message(self, cmd, param=0):
        return int(self.ctl("message", str(cmd), str(param)).stdout.strip())

    def log(self, name="0.log"):
        try:
            with open(self.path("Logs", name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=15.0):
        return wait_for(lambda: text in self.log(), timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=30.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        if self.owns_dir:
            shutil.rmtree(self.main_dir, ignore_errors=True)
