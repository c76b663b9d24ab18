"""Runs a real tolvane process on a temporary MainDir for end-to-end tests (loopback only, bounded waits)."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TOLVANE_BIN = os.environ.get("TOLVANE_BIN", "tolvane")
TOLVANECTL_BIN = os.environ.get("TOLVANECTL_BIN", "tolvanectl")


def free_port():
    """A TCP port on 127.0.0.1 that is free right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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

    def path(self, *parts):
        return os.path.join(self.main_dir, *parts)

    def start(self, *args, wait_socket=True, wrapper=()):
        """wrapper: a command that runs tolvane in its own process (it must exec it), e.g. ("prlimit", ...)."""
        self.stderr_path = self.path("stderr.txt")
        rebuilds_lists = not os.path.exists(self.path("Server", "alldescs.txt"))
        self.proc = subprocess.Popen([*wrapper, TOLVANE_BIN, "--main-dir", self.main_dir, *args],
                                     stdout=subprocess.DEVNULL, stderr=open(self.stderr_path, "wb"))
        if wait_socket:
            ok = wait_for(lambda: os.path.exists(self.path("tolvane.sock")) and
                          "Configuration loaded" in self.log())
            if not ok:
                raise RuntimeError("tolvane did not start: " + self.log())
            # Wait until start-up (servers, first tick) has passed: the control socket answers.
            self.ctl("call", "ControlGetVersion")
            # A missing list of all groups is rebuilt by a task at start: tests begin once it has ended.
            if rebuilds_lists:
                wait_for(lambda: "{rebuild global lists} End" in self.log())
        return self

    def ctl(self, *args, check=True):
        r = subprocess.run([TOLVANECTL_BIN, "--main-dir", self.main_dir, *args],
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
