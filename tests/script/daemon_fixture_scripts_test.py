"""End to end: the scripts of fixtures/daemon/ started by `tolvanectl script` drive a running tolvane through
the host functions (groups and articles of a fixture store, the history, the score file, logins, tasks, news
pulls, control messages) and the old-style commands; `tolvanectl stop-scripts` stops them."""
import os
import shutil
import socket
import threading
import unittest

from tolvane_harness import Tolvane, free_port, wait_for

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "daemon")

INI = "[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n" \
      "local.autostart.pop3=0\nlocal.autostart.smtp=0\n"

ARTICLE = ("From: f@fixture.invalid\r\nNewsgroups: local.one\r\nSubject: fixture %d\r\n"
           "Message-ID: <f%d@fixture.invalid>\r\n\r\nfixture body %s\r\n")


def setup(files):
    def write(main_dir):
        for name in os.listdir(FIXTURES):
            shutil.copy(os.path.join(FIXTURES, name), os.path.join(main_dir, name))
        files.setdefault("Groups.hst", "local.one\r\nlocal.two\r\n")
        for name, text in files.items():
            with open(os.path.join(main_dir, name), "w", newline="") as f:
                f.write(text)
    return write


def tolvane(files=None):
    return Tolvane(INI % (free_port(), free_port(), free_port()), setup=setup(dict(files or {})))


def script_lines(log, name):
    """The print lines of script NAME, without their "> " marks."""
    mark = "{script %s} > " % name
    return [line.split(mark, 1)[1] for line in log.splitlines() if mark in line]


class SilentServer:
    """Accepts connections on a loopback port and never answers (a remote server that hangs)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()
        self.thread.join(10)


class DaemonFixtureScriptsTest(unittest.TestCase):
    def test_host_functions_on_a_fixture_store(self):
        scores = "[local.two]\r\n+7 Subject imported\r\n[other.]\r\n-3 From spam\r\n"
        with tolvane({"Scores.hst": scores}) as t:
            t.start()
            for n, body in ((1, "one"), (2, "two")):
                self.assertEqual(t.ctl("call", "NewsImport", ARTICLE % (n, n, body), "", "0", "0").stdout.strip(),
                                 "true")
            # With /w the call returns when the script has ended; its parameters are joined by CR.
            r = t.ctl("script", "/w", "host.tsc", "a", "b c")
            self.assertEqual(r.stdout.strip(), "0")
            log = t.log()
            self.assertIn("{script host.tsc} End", log)
            self.assertEqual(script_lines(log, "host.tsc"), [
                "fixture 2 1-2",
                "text 1 []",
                "close 0 0 unknown -1",
                "import 1 again 0",
                "locate 0 local.two 1 -1",
                "score 7 [+7 Subject imported]",
                "scorelist [+7 Subject imported] [-3 From spam]",
                "login -1",
                "params 2 [host.tsc] [a] [b c] []",
                "open 1",
            ])
            self.assertIn('Missing username/password for "$3"!', log)
            self.assertIn("{host.tsc} 1 newsgroup(s) were opened in script, but not closed!", log)
            self.assertIn("{host.tsc} !> Group local.two was closed automaticly.", log)
            self.assertNotIn("Error in line", log)

    def test_tasks_waits_refusals_and_the_stop_through_the_main_thread(self):
        pop3 = SilentServer()
        try:
            with tolvane() as t:
                t.start()
                self.assertEqual(t.ctl("script", "tasks.tsc", str(pop3.port)).stdout.strip(), "0")
                self.assertTrue(t.wait_log("{script tasks.tsc} End", 60), t.log())
                log = t.log()
                self.assertEqual(script_lines(log, "tasks.tsc"), [
                    "fetch 0",
                    "busy 1 idle 0 wait 1 1",
                    "refused -1 -1 -1 -1",
                    "servers 0 -1",
                    "stop 0",
                ], log)
                self.assertIn("{script tasks.tsc} Error 1: Script stopped. [TTscEngine]", log)
                self.assertNotIn("{purge", log)
                # The fetch that never got an answer ended with the stop.
                self.assertTrue(wait_for(lambda: t.ctl("call", "ControlThreadCount").stdout.strip() == "0", 60),
                                t.log())
        finally:
            pop3.close()

    def test_news_pull_selects_the_listed_server_in_any_case(self):
        ports = (free_port(), free_port())  # nothing listens: the pulls fail at once
        files = {"Server.hst": "127.0.0.1,%d\r\nlocalhost,%d\r\n" % ports,
                 "Pulls.hst": "local.one,127.0.0.1\r\nlocal.two,localhost\r\n"}
        with tolvane(files) as t:
            t.start()
            t.ctl("script", "/w", "pull.tsc", str(ports[1]))
            log = t.log()
            self.assertEqual(script_lines(log, "pull.tsc"), ["pull 0", "idle 0"], log)
            self.assertIn("{newsjobs localhost} Start", log)
            self.assertNotIn("{newsjobs 127.0.0.1}", log)

    def test_old_style_commands(self):
        with tolvane() as t:
            t.start()
            self.assertEqual(t.message(3, 0), 0)  # the local NNTP server is off
            t.ctl("script", "/w", "old.tsc", "x")
            log = t.log()
            for want in ("{script old.tsc} WARNING: Old-style scripts will be removed in future version!",
                         "{script old.tsc} WARNING: Old-style scripts cannot handle parameters!",
                         "{script old.tsc} old.tsc[2]: wait.delay 20",
                         "{script old.tsc} > inner inner.tsc 0",
                         "{script old.tsc} Error in line 4 of %s" % t.path("old.tsc"),
                         "Local NNTP-server started.",  # "message 3 1", handled by the main thread
                         "{script old.tsc} old.tsc[6]: wait.delay",
                         "{script old.tsc} End"):
                self.assertIn(want, log)
            self.assertEqual(t.ctl("call", "ControlGetStatus", "1", "1").stdout.strip(), "1")

    def test_a_script_closes_tolvane_and_is_stopped_by_the_shutdown(self):
        with tolvane() as t:
            t.start()
            t.ctl("script", "close.tsc")
            self.assertEqual(t.wait_exit(), 0)
            log = t.log()
            self.assertIn("{script close.tsc} > close 0", log)
            self.assertLess(log.index("{script close.tsc} End"), log.index("END"))

    def test_stop_scripts_and_a_missing_script(self):
        with tolvane() as t:
            t.start()
            r = t.ctl("script", "none.tsc", check=False)
            self.assertEqual(r.returncode, 1)
            self.assertIn("not started", r.stderr)
            self.assertIn('Script "none.tsc" not found!', t.log())
            self.assertEqual(t.ctl("script", "forever.tsc").stdout.strip(), "0")
            self.assertTrue(t.wait_log("{script forever.tsc} Start"), t.log())
            self.assertEqual(t.ctl("stop-scripts").stdout.strip(), "0")
            self.assertTrue(t.wait_log("{script forever.tsc} End"), t.log())
            self.assertIn("{script forever.tsc} Error 1: Script stopped. [TTscEngine]", t.log())
            # A bad command line is refused before anything is sent.
            self.assertEqual(t.ctl("script", check=False).returncode, 2)
            self.assertEqual(t.ctl("script", "/w", check=False).returncode, 2)


if __name__ == "__main__":
    unittest.main()
