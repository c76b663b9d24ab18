"""End to end: tolvane killed with SIGKILL while news readers post (Python's nntplib), again and again.

After each restart every acknowledged posting must be found by its Message-ID with its own text and number,
no Message-ID may be stored twice (also when the postings the kill left unanswered are posted again), no
article number used twice, the overview must agree with the articles, and a delete by Message-ID must take
that posting and no other. Bounded: a fixed number
of rounds, each with a time limit."""
import nntplib
import os
import random
import signal
import threading
import time
import unittest

from tolvane_harness import Tolvane, free_port

ROUNDS = 6
POSTERS = 6
INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=1\n"
       "local.autostart.pop3=0\nlocal.autostart.smtp=0\nlocal.timeout.quitdelay=0\nFQDN=kill.tolvane.example\n")
GROUPS = ("kill.a", "kill.b")


def prepare(main_dir):
    with open(os.path.join(main_dir, "Groups.hst"), "w", newline="") as f:
        f.write("".join(g + "\r\n" for g in GROUPS))


def posting(mid, groups, n):
    return ("From: Poster <poster@client.example>\r\nSubject: kill test %s\r\nNewsgroups: %s\r\n"
            "Message-ID: %s\r\n\r\n" % (n, groups, mid) + "line of the body %d\r\n" % n * 20).encode("latin-1")


def head_lines(lines):
    return b"\r\n".join(lines).split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")


def xref_items(head):
    xref = [line for line in head if line.startswith("Xref: ")]
    return xref[0].split()[2:] if xref else []


class NntpKillTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.t = Tolvane(INI % (self.port, free_port(), free_port()), setup=prepare)
        self.acked = {}  # Message-ID -> groups
        self.tried = {}  # Message-ID -> (groups, n) of every posting sent
        self.lock = threading.Lock()

    def tearDown(self):
        self.t.__exit__(None, None, None)

    def start(self):
        # What the killed run left: its control socket (the lock on the data directory went with the process).
        sock = self.t.path("tolvane.sock")
        if os.path.exists(sock):
            os.remove(sock)
        log = self.t.path("Logs", "0.log")
        if os.path.exists(log):
            os.rename(log, self.t.path("Logs", "run-%f.log" % time.time()))
        self.t.start()
        self.assertTrue(self.t.wait_log("Local NNTP-server started."), self.t.log())

    def connect(self):
        return nntplib.NNTP("127.0.0.1", self.port, user="admin", password="x", timeout=10)

    def poster(self, rnd, index, stop):
        try:
            with self.connect() as s:
                n = 0
                while not stop.is_set() and n < 5000:
                    n += 1
                    mid = "<k%d.%d.%d@client.example>" % (rnd, index, n)
                    groups = "kill.a,kill.b" if n % 3 == 0 else GROUPS[index % 2]
                    with self.lock:
                        self.tried[mid] = (groups, n)
                    reply = s.post(posting(mid, groups, n))
                    if reply.startswith("240"):
                        with self.lock:
                            self.acked[mid] = groups
        except (OSError, EOFError, nntplib.NNTPError):
            pass  # the server was killed under us

    def repost_unanswered(self, s):
        # A posting the kill cut off may have been stored without its answer: posted again, it is either
        # refused as known or stored now, never stored twice (the duplicate check below).
        with self.lock:
            unanswered = {mid: v for mid, v in self.tried.items() if mid not in self.acked}
            self.tried.clear()
        for mid, (groups, n) in unanswered.items():
            try:
                if s.post(posting(mid, groups, n)).startswith("240"):
                    with self.lock:
                        self.acked[mid] = groups
            except nntplib.NNTPTemporaryError as e:
                self.assertIn("already in history", str(e))

    def check(self):
        with self.connect() as s:
            self.repost_unanswered(s)
            with self.lock:
                acked = dict(self.acked)
            for mid in acked:
                resp, number, got = s.stat(mid)
                self.assertEqual(got, mid)
            seen = {}
            for group in GROUPS:
                resp, count, first, last, name = s.group(group)
                if count == 0:
                    continue
                resp, overviews = s.over((first, last))
                numbers = [n for n, _ in overviews]
                self.assertEqual(len(numbers), len(set(numbers)), group)
                for number, ov in overviews:
                    mid = ov["message-id"]
                    self.assertNotIn((group, mid), seen, "stored twice: %s in %s" % (mid, group))
                    seen[(group, mid)] = number
                for number, ov in random.sample(overviews, min(40, len(overviews))):
                    head = self.head_of(s, number)
                    self.assertIn("Message-ID: " + ov["message-id"], head)
                    self.assertIn("%s:%d" % (group, number), xref_items(head), "stored under another number")
            for mid, groups in acked.items():
                for group in groups.split(","):
                    self.assertIn((group, mid), seen, "acknowledged but missing from %s: %s" % (group, mid))
                # By its Message-ID the posting's own text comes back, under its own number.
                resp, info = s.article(mid)
                head = head_lines(info.lines)
                self.assertIn("Message-ID: " + mid, head)
                self.assertIn(info.number, [int(item.split(":")[1]) for item in xref_items(head)], mid)
            if acked:
                self.cancel_one(s, acked)
            # An acknowledged Message-ID is known: posting it again is refused.
            if acked:
                mid = random.choice(list(acked))
                with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                    s.post(posting(mid, acked[mid], 0))
                self.assertIn("already in history", str(e.exception))

    def head_of(self, s, number):
        resp, info = s.article(number)
        return head_lines(info.lines)

    def cancel_one(self, s, acked):
        # A delete by Message-ID removes that posting from each of its groups and nothing else.
        mid = random.choice(sorted(acked))
        groups = acked[mid]
        cancel = ("From: Poster <poster@client.example>\r\nSubject: cmsg cancel %s\r\nNewsgroups: %s\r\n"
                  "Control: cancel %s\r\n\r\ncancelled\r\n" % (mid, groups, mid)).encode("latin-1")
        self.assertIn("240 local article cancelled", s.post(cancel))
        with self.lock:
            del self.acked[mid]
            del acked[mid]
        with self.assertRaises(nntplib.NNTPTemporaryError):
            s.stat(mid)
        for group in groups.split(","):
            resp, count, first, last, name = s.group(group)
            resp, overviews = s.over((first, last)) if count else ("", [])
            left = {ov["message-id"] for _, ov in overviews}
            self.assertNotIn(mid, left)
            for other, other_groups in acked.items():
                if group in other_groups.split(","):
                    self.assertIn(other, left, "a delete of %s took %s from %s" % (mid, other, group))

    def test_kill_while_posting(self):
        deadline = time.monotonic() + 150
        rng = random.Random(1234)
        for rnd in range(ROUNDS):
            if time.monotonic() > deadline:
                break
            self.start()
            if rnd > 0:
                self.check()
            stop = threading.Event()
            threads = [threading.Thread(target=self.poster, args=(rnd, i, stop)) for i in range(POSTERS)]
            for th in threads:
                th.start()
            time.sleep(rng.uniform(0.3, 1.5))
            self.t.proc.send_signal(signal.SIGKILL)
            self.t.proc.wait(10)
            stop.set()
            for th in threads:
                th.join(30)
                self.assertFalse(th.is_alive())
        self.start()
        self.check()
        self.assertGreater(len(self.acked), 50)
        self.t.stop()


if __name__ == "__main__":
    unittest.main()
