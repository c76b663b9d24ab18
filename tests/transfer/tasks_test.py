"""End to end: the task-control methods of the control socket on a running tolvane."""
import json
import socket
import unittest

from tolvane_harness import Tolvane, free_port

INI = "[Setup]\nlocal.port.nntp=%d\nlocal.autostart.nntp=0\nlocal.autostart.pop3=0\nlocal.autostart.smtp=0\n"


def call(t, method, *args):
    return json.loads(t.ctl("call", method, *[str(a) for a in args]).stdout)


class TaskControlTest(unittest.TestCase):
    def test_idle_methods_and_stop_all_tasks(self):
        with Tolvane(INI % free_port()) as t:
            t.start()
            self.assertIs(call(t, "ControlIsIdle"), True)
            self.assertEqual(call(t, "ControlThreadCount"), 0)
            self.assertIs(call(t, "ControlWaitIdle", 0), True)
            self.assertIs(call(t, "ControlWaitIdle", 250), True)
            # A bad parameter is an error for that call only.
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.settimeout(30)
                c.connect(t.path("tolvane.sock"))
                f = c.makefile("rwb")
                f.write(b'{"jsonrpc":"2.0","id":1,"method":"ControlWaitIdle","params":["soon"]}\n'
                        b'{"jsonrpc":"2.0","id":2,"method":"ControlIsIdle"}\n')
                f.flush()
                self.assertEqual(json.loads(f.readline())["error"]["code"], -32602)
                self.assertEqual(json.loads(f.readline())["result"], True)
            self.assertEqual(t.message(8), 0)
            self.assertTrue(t.wait_log("Shutdown in progress - please wait"))
            self.assertEqual(t.message(1), 0)
            self.assertEqual(t.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
