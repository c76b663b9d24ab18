"""End to end: a purge on a running tolvane while a news reader holds a group open, the refused close meanwhile,
the when-idle rule of the control methods, and the start-up rebuild of the missing list of all groups."""
import json
import nntplib
import os
import socket
import struct
import time
import unittest

from tolvane_harness import Tolvane, free_port

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.autostart.nntp=1\nlocal.autostart.pop3=0\nlocal.autostart.smtp=0\n"
       "local.timeout.quitdelay=0\n")


def article(group, mid, received):
    return ("X-Tolvane-Info: Score=0 Received=%s\r\nFrom: t@x.invalid\r\nNewsgroups: %s\r\nSubject: s\r\n"
            "Message-ID: %s\r\n\r\nbody\r\n" % (received, group, mid)).encode("latin-1")


def write_group(main_dir, name, articles):
    """The stored form of a group: "data.dat" (length + text), "data.idx" (number, offset), "data.ini"."""
    d = os.path.join(main_dir, "Groups", name)
    os.makedirs(d, exist_ok=True)
    dat, idx = b"", b""
    for number in sorted(articles):
        idx += struct.pack("<ii", number, len(dat))
        dat += struct.pack("<I", len(articles[number])) + articles[number]
    for file, data in (("data.dat", dat), ("data.idx", idx)):
        with open(os.path.join(d, file), "wb") as f:
            f.write(data)
    with open(os.path.join(d, "data.ini"), "w", newline="") as f:
        f.write("[Info]\r\nCreated=20240101000000\r\n[Ranges]\r\nLocal.Min=1\r\nLocal.Max=%d\r\n" % max(articles))


def prepare(main_dir):
    with open(os.path.join(main_dir, "Groups.hst"), "w", newline="") as f:
        f.write("a.free\r\nb.busy\r\n")
    now = time.strftime("%Y%m%d%H%M%S")
    for g in ("a.free", "b.busy"):
        write_group(main_dir, g, {1: article(g, "<old.%s@x.invalid>" % g, "20240101120000"),
                                  2: article(g, "<new.%s@x.invalid>" % g, now)})


def batch(t, calls):
    """Sends the calls in one write, so the main thread takes them one after the other; the answers by id."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.settimeout(60)
        c.connect(t.path("tolvane.sock"))
        f = c.makefile("rwb")
        for i, (method, params) in enumerate(calls):
            f.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}).encode() + b"\n")
        f.flush()
        answers = {}
        for _ in calls:
            a = json.loads(f.readline())
            answers[a["id"]] = a.get("result", a.get("error"))
        return answers


class MaintenanceTest(unittest.TestCase):
    def test_purge_while_a_reader_holds_a_group(self):
        port = free_port()
        with Tolvane(INI % port, setup=prepare) as t:
            t.start()
            self.assertTrue(t.wait_log("Local NNTP-server started."))
            self.assertTrue(t.wait_log("{rebuild global lists} End"))
            self.assertTrue(os.path.exists(t.path("Server", "alldescs.txt")))
            with nntplib.NNTP("127.0.0.1", port, user="admin", password="x", timeout=30) as reader:
                self.assertEqual(reader.group("b.busy")[1], 2)  # the reader keeps b.busy open
                # One batch on the main thread: the purge starts, and while it waits for the busy group a
                # second start, a close and an idle wait arrive; the thread count is answered while the idle
                # wait still waits.
                answers = batch(t, [("ControlRunPurge", [1]), ("ControlRunPurge", [1]),
                                    ("ControlRunPurgeGroup", ["a.free"]), ("ControlMessage", [1, 0]),
                                    ("ControlWaitIdle", [0]), ("ControlThreadCount", [])])
                self.assertEqual(answers, {0: 1, 1: 0, 2: 0, 3: 0, 4: True, 5: 1})
                self.assertEqual(reader.article(1)[1].message_id, "<old.b.busy@x.invalid>")
            log = t.log()
            self.assertIn("Shutdown rejected", log)
            self.assertIn("{purge all groups} b.busy delayed: group is in use.", log)
            self.assertIn("{purge all groups} b.busy skipped: group still in use.", log)
            self.assertIn("Purge a.free (7d): 1 articles purged.", log)
            with nntplib.NNTP("127.0.0.1", port, user="admin", password="x", timeout=30) as s:
                self.assertEqual(s.group("a.free")[1:4], (1, 2, 2))
            self.assertEqual(t.message(1), 0)
            self.assertEqual(t.wait_exit(), 0)

    def test_stop_all_tasks_ends_a_purge_early(self):
        port = free_port()
        with Tolvane(INI % port, setup=prepare) as t:
            t.start()
            self.assertTrue(t.wait_log("Local NNTP-server started."))
            with nntplib.NNTP("127.0.0.1", port, user="admin", password="x", timeout=30) as reader:
                reader.group("b.busy")
                # "Stop all tasks" ends the purge at its next step (before the first group, or in the wait for
                # the busy one): nothing after that step runs.
                answers = batch(t, [("ControlRunPurge", [65535]), ("ControlMessage", [8, 0]),
                                    ("ControlWaitIdle", [0])])
                self.assertEqual(answers[0], 1)
                self.assertEqual(answers[1], 0)
                self.assertTrue(t.wait_log("{purge all groups} End"))
                self.assertIs(batch(t, [("ControlWaitIdle", [0])])[0], True)
            log = t.log()
            self.assertNotIn("b.busy skipped", log)
            self.assertNotIn("Purge Kills.log", log)  # the later steps were not started
            self.assertEqual(t.message(1), 0)
            self.assertEqual(t.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
