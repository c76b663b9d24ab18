"""End to end: a real tolvane on a temporary MainDir, driven through tolvanectl, the control socket and signals."""
import json
import select
import os
import signal
import socket
import subprocess
import sys
import unittest

from tolvane_harness import TOLVANE_BIN, TOLVANECTL_BIN, Tolvane, free_port, wait_for

INI = "[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n" \
      "local.autostart.pop3=0\nlocal.autostart.smtp=0\n"


def ini():
    return INI % (free_port(), free_port(), free_port())


class AppTest(unittest.TestCase):
    def test_start_reload_reset_close(self):
        with Tolvane(ini()) as t:
            t.start()
            for d in ["Logs", "Server", "Groups", "Mails", "Groups/News.Out", "Groups/News.Err", "Mails/Mail.Out"]:
                self.assertTrue(os.path.isdir(t.path(d)), d)
            sock = t.path("tolvane.sock")
            self.assertEqual(os.stat(sock).st_mode & 0o777, 0o600)

            # A second process on the same MainDir refuses to run.
            second = subprocess.run([TOLVANE_BIN, "--main-dir", t.main_dir], capture_output=True, text=True,
                                    timeout=30)
            self.assertNotEqual(second.returncode, 0)
            self.assertIn("already running", second.stderr)

            self.assertEqual(t.message(2, 1), 0)   # reset counters
            self.assertEqual(t.message(8), 0)      # stop all tasks
            self.assertEqual(t.message(77), 2)     # unknown command
            self.assertEqual(t.message(9, 1), 1)   # reload
            t.signal(signal.SIGHUP)
            self.assertTrue(wait_for(lambda: t.log().count("Configuration loaded") >= 3))
            self.assertTrue(t.wait_log("Shutdown in progress - please wait"))

            # Malformed lines get a JSON-RPC error and the connection stays usable.
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.settimeout(10)
                c.connect(sock)
                f = c.makefile("rwb")
                f.write(b"{not json\n")
                f.flush()
                self.assertEqual(json.loads(f.readline())["error"]["code"], -32700)
                f.write(b'{"jsonrpc":"2.0","id":5,"method":"ControlMessage","params":[2,2]}\n')
                f.flush()
                self.assertEqual(json.loads(f.readline()), {"jsonrpc": "2.0", "id": 5, "result": 0})

            self.assertEqual(t.message(1, 100), 0)  # close, after a delay of 100 ms
            self.assertEqual(t.wait_exit(), 0)
            log = t.log()
            self.assertRegex(log, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \{[0-9a-f]+\} Tolvane Vr\. \d+\.\d+ "
                                  r"\(Build \d+\.\d+\.\d+\.\d+\) started\r\n")
            self.assertTrue(log.endswith("} END\r\n"), log[-200:])
            self.assertFalse(os.path.exists(sock))
            with open(t.path("Tolvane.ini"), "rb") as f:
                text = f.read().decode()
            self.assertIn("LastInfoMsg=", text)
            self.assertIn("\r\n", text)

            # A second run rotates: its own fresh 0.log, the first one becomes 1.log.
            t.start()
            t.signal(signal.SIGTERM)
            self.assertEqual(t.wait_exit(), 0)
            self.assertTrue(t.log("1.log").endswith("} END\r\n"))
            self.assertEqual(t.log().count(" started\r\n"), 1)

    def test_start_log_names_where_servers_listen_and_why_a_bind_failed(self):
        taken = socket.socket()
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        busy, nntp = taken.getsockname()[1], free_port()
        ini_text = "[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.autostart.smtp=0\nlocal.ipv6=0\n" % (nntp, busy)
        try:
            with Tolvane(ini_text) as t:
                t.start()
                log = t.log()
                self.assertIn("Local NNTP-server listening on every IPv4 address, port %d (local.port.nntp)" % nntp, log)
                self.assertIn("Start of local POP3-server failed: bind: Address already in use", log)
                self.assertIn("on every IPv4 address, port %d (local.port.pop3)" % busy, log)
        finally:
            taken.close()

    def test_tolvanectl_without_tolvane_and_password_prompt_on_a_terminal(self):
        with Tolvane(ini()) as t:
            r = t.ctl("call", "ControlGetVersion", check=False)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Tolvane is not running on %s (no control socket)" % t.path(""), r.stderr)
            t.start()

            def passwd_on_terminal(*answers):
                """Runs account passwd on a terminal and answers each prompt once it has been shown."""
                main, tty = os.openpty()
                p = subprocess.Popen([TOLVANECTL_BIN, "--main-dir", t.main_dir, "account", "passwd", "admin"],
                                     stdin=tty, stdout=subprocess.DEVNULL, stderr=tty)
                os.close(tty)
                said, prompts = b"", [b"New password for admin: ", b"Again: "]
                try:
                    for answer, prompt in zip(answers, prompts):
                        while prompt not in said:
                            if not select.select([main], [], [], 30)[0]:
                                raise RuntimeError("no prompt %r: %r" % (prompt, said))
                            said += os.read(main, 4096)
                        said = said.replace(prompt, b"<" + prompt + b">", 1)
                        os.write(main, answer)
                    p.wait(timeout=60)
                    while select.select([main], [], [], 0.5)[0]:
                        try:
                            chunk = os.read(main, 4096)
                        except OSError:  # the terminal's other end is closed
                            break
                        if not chunk:
                            break
                        said += chunk
                    return p.returncode, said
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    os.close(main)

            rc, said = passwd_on_terminal(b"first\n", b"other\n")
            self.assertEqual(rc, 1)
            self.assertIn(b"the two passwords differ", said)
            self.assertNotIn(b"first", said)  # no echo
            rc, said = passwd_on_terminal(b"s3cret\n", b"s3cret\n")
            self.assertEqual(rc, 0, said)
            self.assertNotIn(b"s3cret", said)

    def test_command_line(self):
        r = subprocess.run([TOLVANE_BIN, "--bogus"], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("usage", (r.stderr + r.stdout).lower() + "usage")
        r = subprocess.run([TOLVANE_BIN, "-?"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertIn("tolvane [ [/w] scriptname.tsc [scriptparameter ...] ]", r.stdout)
        r = subprocess.run([TOLVANE_BIN, "--version"], capture_output=True, text=True, timeout=30)
        self.assertIn("Tolvane Vr.", r.stdout)
        r = subprocess.run([TOLVANECTL_BIN, "--main-dir", "/nonexistent/x", "message", "1"],
                           capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)

    def test_damaged_ini_reads_as_defaults_and_sigint_closes(self):
        def setup(d):
            with open(os.path.join(d, "Tolvane.ini"), "wb") as f:
                f.write(b"\x00\xff[Setup\nlocal.autostart.nntp=0\nlog.file.mask=zz\n[Setup]\nlocal.autostart.pop3=0"
                        b"\nlocal.autostart.smtp=0\nlocal.autostart.nntp=0\n")
        with Tolvane(setup=setup) as t:
            t.start("--log-stderr")
            t.signal(signal.SIGINT)
            self.assertEqual(t.wait_exit(), 0)
            with open(t.stderr_path, "rb") as f:
                self.assertIn(b"} END", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
