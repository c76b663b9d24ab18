"""End to end: the dial-up methods of the control socket, without a provider ("RAS not installed") and with the
NetworkManager provider against a stub nmcli placed first on PATH. The stub records its command lines, so the
test can see that a password never appears in one."""
import json
import os
import shutil
import socket
import stat
import tempfile
import unittest

from tolvane_harness import Tolvane, free_port

INI = "[Setup]\nlocal.port.nntp=%d\nlocal.autostart.nntp=0\nlocal.autostart.pop3=0\nlocal.autostart.smtp=0\n"

STUB = r'''#!/usr/bin/env python3
import os, sys
d = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(d, "calls.log"), "a") as f:
    f.write(repr(args) + "\n")
profiles = {"Home DSL": "pppoe", "Office:VPN": "vpn", "Wired": "802-3-ethernet", "Slow DSL": "pppoe"}
active_file = os.path.join(d, "active")
active = open(active_file).read().splitlines() if os.path.exists(active_file) else []
esc = lambda s: s.replace("\\", "\\\\").replace(":", "\\:")
if args == ["-t", "-f", "NAME,TYPE", "connection", "show"]:
    for n, t in profiles.items():
        print(esc(n) + ":" + t)
elif args == ["-t", "-f", "NAME,TYPE,STATE", "connection", "show", "--active"]:
    print("Wired:802-3-ethernet:activated")
    for n in active:
        print(esc(n) + ":" + profiles[n] + ":activated")
elif args[:3] == ["-t", "-g", "connection.type"] and args[-2] == "id":
    if args[-1] not in profiles:
        print("Error: %s - no such connection profile." % args[-1], file=sys.stderr)
        sys.exit(10)
    print(profiles[args[-1]])
elif args[:3] == ["-t", "-g", "IP4.ADDRESS"]:
    print("127.0.0.1/8")
elif args[:3] == ["connection", "up", "id"]:
    secrets = sys.stdin.read() if args[4:] == ["passwd-file", "/dev/stdin"] else ""
    with open(os.path.join(d, "secrets"), "a") as f:
        f.write(secrets)
    if args[3] == "Slow DSL":
        import time
        time.sleep(2)
    if "wrong" in secrets:
        print("Error: Connection activation failed: Secrets were required", file=sys.stderr)
        sys.exit(4)
    with open(active_file, "w") as f:
        f.write("\n".join(sorted(set(active + [args[3]]))) + "\n")
elif args[:3] == ["connection", "down", "id"]:
    with open(active_file, "w") as f:
        f.write("".join(n + "\n" for n in active if n != args[3]))
else:
    sys.exit(2)
'''


def call(t, method, *args):
    return json.loads(t.ctl("call", method, *args).stdout)


class RasDialTest(unittest.TestCase):
    def test_without_provider_nothing_is_installed(self):
        with Tolvane(INI % free_port()) as t:
            t.start()
            self.assertIs(call(t, "RasDial", "Home DSL", "u", "p"), False)
            self.assertEqual(call(t, "RasLastError"), -1)
            self.assertIs(call(t, "RasIsConnected"), False)
            self.assertIsNone(call(t, "RasHangup"))
            self.assertIn("Ras.Dial failed: RAS not installed.", t.log())

    def test_nmcli_provider(self):
        stubdir = tempfile.mkdtemp(prefix="tolvane-nmcli-")
        old_path = os.environ["PATH"]
        try:
            stub = os.path.join(stubdir, "nmcli")
            with open(stub, "w") as f:
                f.write(STUB)
            os.chmod(stub, stat.S_IRWXU)
            os.environ["PATH"] = stubdir + os.pathsep + old_path
            with Tolvane(INI % free_port() + "ras.provider=nmcli\n") as t:
                t.start()
                read = lambda name: open(os.path.join(stubdir, name), newline="").read() if os.path.exists(
                    os.path.join(stubdir, name)) else ""
                # The machine's own LAN connection is no dial-up line: neither reported nor hung up.
                self.assertIs(call(t, "RasIsConnected"), False)
                self.assertIsNone(call(t, "RasHangup"))
                self.assertIn("RAS-hangup ignored; no connection", t.log())
                # No login stored for the entry: nothing is dialed.
                self.assertIs(call(t, "RasDial", "Home DSL", "", ""), False)
                self.assertEqual(call(t, "RasLastError"), -1)
                self.assertNotIn("'up'", read("calls.log"))

                self.assertIsNone(call(t, "ControlSetLogin", "Home DSL", "dsluser", "s3cret"))
                self.assertIs(call(t, "RasDial", "Home DSL", "", ""), True)
                self.assertEqual(read("secrets"), "pppoe.password:s3cret\n")
                self.assertIs(call(t, "RasIsConnected"), True)
                self.assertEqual(call(t, "RasLastError"), 0)
                self.assertIn("RAS PPP-IP = 127.0.0.1 (", t.log())

                # Dialing an entry that does not exist hangs up the line held first (with its statistics).
                self.assertIs(call(t, "RasDial", "Nowhere", "u", "p"), False)
                self.assertEqual(call(t, "RasLastError"), 623)
                self.assertIs(call(t, "RasIsConnected"), False)
                self.assertIn("Error 623 dialing RAS-connection.", t.log())
                self.assertRegex(read(os.path.join(t.main_dir, "Logs", "RasDial.log")),
                                 r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Secs=\d+ Mails=0 Arts=0 A/s=0\.0 Bytes=\d+ "
                                 r"B/s=\d+ RAS=Home DSL\r\n$")

                # "$" slots: an empty slot warns; a filled one gives the login.
                self.assertIs(call(t, "RasDial", "Home DSL", "$1", ""), False)
                self.assertIn('Missing username/password for "$1"!', t.log())
                self.assertIsNone(call(t, "ControlSetLogin", "$2", "slotuser", "slotpw"))
                self.assertIsNone(call(t, "ControlSetLogin", "Office:VPN", "$2", ""))
                self.assertIs(call(t, "RasDial", "Office:VPN", "", ""), True)
                self.assertTrue(read("secrets").endswith("vpn.secrets.password:slotpw\n"))
                self.assertIsNone(call(t, "RasHangup"))
                self.assertIn("RAS-connection closed.", t.log())
                self.assertIs(call(t, "RasIsConnected"), False)

                # A refused activation gives the provider's code and text.
                self.assertIs(call(t, "RasDial", "Home DSL", "u", "wrong"), False)
                self.assertEqual(call(t, "RasLastError"), 651)
                self.assertIn("RAS-Error 651: The connection could not be established. (Error: Connection "
                              "activation failed: Secrets were required)", t.log())

                # Secrets never on a command line nor in the log.
                for secret in ("s3cret", "slotpw"):
                    self.assertNotIn(secret, read("calls.log"))
                    self.assertNotIn(secret, t.log())

                # A close while a dial is under way: the shut-down waits for the dialing thread.
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                    c.settimeout(60)
                    c.connect(t.path("tolvane.sock"))
                    c.sendall(b'{"jsonrpc":"2.0","id":1,"method":"RasDial","params":["Slow DSL","u","p"]}\n'
                              b'{"jsonrpc":"2.0","id":2,"method":"ControlMessage","params":[1,0]}\n')
                    self.assertEqual(t.wait_exit(), 0)
                log = t.log()
                self.assertIn("Waiting for 1 threads to end ...", log)
                self.assertLess(log.index("Waiting for 1 threads"), log.index("RAS PPP-IP", log.index("Waiting")))
                self.assertTrue(log.endswith("} END\r\n"), log[-300:])
        finally:
            os.environ["PATH"] = old_path
            shutil.rmtree(stubdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
