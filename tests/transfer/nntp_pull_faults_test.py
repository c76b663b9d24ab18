"""End to end: a pull meets upstream faults that a real server does not produce on cue. A small scripted NNTP
server in this test plays the upstream (renumbered groups, bad GROUP replies, lists that never end, a close in
the middle of an article, stub articles, refusals, a refused XOVER, broken overview lines, garbage bytes), and
one pull is killed with SIGKILL in the middle. After each, the marks keep the progress made, nothing is
half-stored, and the next pull goes on from there."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

DRIVER = os.environ.get("TOLVANE_PULL_DRIVER", "tolvane_pull_driver")
GROUP = "fake.group"


def mid(n):
    return "<%d.fake@upstream.invalid>" % n


def article(n, body="Body line of the article, long enough to be a real one."):
    return ("Path: upstream.invalid!not-for-mail\r\nFrom: f@example.invalid\r\nNewsgroups: %s\r\n"
            "Subject: art %d\r\nMessage-ID: %s\r\nDate: Mon, 21 Dec 2026 10:00:00 +0000\r\n\r\n%s\r\n"
            % (GROUP, n, mid(n), body))


class FakeUpstream:
    """Serves connections one after the other with the articles {number: text}, changed by `faults`:
    group_reply (text), xover (None: normal, "refuse", "no-end"), overview (list of raw lines),
    article (function number -> None for normal or one of "close-mid", "stub", "503", "hang")."""

    def __init__(self, arts, **faults):
        self.arts = dict(arts)
        self.faults = faults
        self.commands = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        self.released = threading.Event()  # ends the sessions that hang
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        for _ in range(1000):
            if self.stopped:
                return
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.run_session, args=(conn,), daemon=True).start()

    def run_session(self, conn):
        try:
            self.session(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def session(self, conn):
        conn.settimeout(30)
        f = conn.makefile("rb")
        conn.sendall(b"200 fake upstream ready\r\n")
        for _ in range(100000):
            raw = f.readline()
            if not raw:
                return
            line = raw.decode("latin-1").rstrip("\r\n")
            self.commands.append(line)
            word = line.split(" ")[0].upper()
            arg = line[len(word) + 1:]
            if word == "QUIT":
                conn.sendall(b"205 bye\r\n")
                return
            if word == "MODE":
                conn.sendall(b"200 reader\r\n")
            elif word == "GROUP":
                nums = sorted(self.arts)
                reply = self.faults.get("group_reply") or "211 %d %d %d %s" % (
                    len(nums), nums[0] if nums else 0, nums[-1] if nums else 0, GROUP)
                conn.sendall(reply.encode() + b"\r\n")
            elif word == "XOVER":
                mode = self.faults.get("xover")
                if mode == "refuse":
                    conn.sendall(b"500 what?\r\n")
                    continue
                lo, hi = (int(x) for x in arg.split("-"))
                lines = self.faults.get("overview") or [
                    "%d\tart %d\tf@example.invalid\tMon, 21 Dec 2026 10:00:00 +0000\t%s\t\t%d\t7\t" %
                    (n, n, mid(n), len(t)) for n, t in sorted(self.arts.items()) if lo <= n <= hi]
                data = "224 overview\r\n" + "".join(l + "\r\n" for l in lines)
                if mode != "no-end":
                    data += ".\r\n"
                conn.sendall(data.encode("latin-1"))
            elif word == "ARTICLE":
                key = arg if arg.startswith("<") else int(arg)
                text = self.arts.get(key) if not isinstance(key, str) else next(
                    (t for t in self.arts.values() if mid_of(t) == key), None)
                action = self.faults.get("article", lambda n: None)(key)
                if action == "hang":
                    self.released.wait(30)
                    return
                if action == "503":
                    conn.sendall(b"503 program fault\r\n")
                elif text is None:
                    conn.sendall(b"430 no such article\r\n")
                elif action == "stub":
                    conn.sendall(b"220 %d stub\r\nX: y\r\n.\r\n" % key)
                elif action == "close-mid":
                    conn.sendall(("220 %s article\r\n" % arg).encode() + text[:60].encode("latin-1"))
                    return
                else:
                    body = "".join(("." + l if l.startswith(".") else l) + "\r\n" for l in text.split("\r\n")[:-1])
                    conn.sendall(("220 %s article\r\n%s.\r\n" % (arg, body)).encode("latin-1"))
            else:
                conn.sendall(b"500 unknown\r\n")

    def stop(self):
        self.stopped = True
        self.released.set()
        self.thread.join(5)
        self.sock.close()


def mid_of(text):
    for line in text.split("\r\n"):
        if line.lower().startswith("message-id:"):
            return line.split(":", 1)[1].strip()
    return None


class Store:
    def __init__(self, test, port, ranges=None, command_timeout=30):
        self.dir = tempfile.mkdtemp(prefix="tolvane-faults-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.write("Server.hst", "127.0.0.1,%d\r\n" % port)
        self.write("Groups.hst", GROUP + "\r\n")
        self.write("Pulls.hst", GROUP + ",127.0.0.1\r\n")
        self.write("Tolvane.ini", "[Setup]\r\nlog.file.mask=FFFF\r\nremote.timeout.command=%d\r\n"
                                  "pull.limit.first=0\r\npull.limit=0\r\n" % command_timeout)
        if ranges:
            self.write("Groups/%s/data.ini" % GROUP, "[Ranges]\r\n" + "".join(
                "127.0.0.1.%s=%s\r\n" % kv for kv in ranges.items()))

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", newline="") as f:
            f.write(text)

    def command(self):
        return [DRIVER, "--main-dir", self.dir, "--server", "127.0.0.1", "--no-getmids"]

    def pull(self):
        r = subprocess.run(self.command(), capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def low_mark(self):
        with open(os.path.join(self.dir, "Groups", GROUP, "data.ini")) as f:
            for line in f:
                if line.startswith("127.0.0.1.Min="):
                    return int(line.split("=", 1)[1])
        return None

    def log(self):
        logs = os.path.join(self.dir, "Logs")
        out = ""
        for n in os.listdir(logs):
            with open(os.path.join(logs, n), "rb") as f:
                out += f.read().decode("latin-1")
        return out


def stored(result, group=GROUP):
    return [a["mid"] for a in result["groups"][group]["articles"]]


ARTS = {n: article(n) for n in range(1, 6)}


class PullFaults(unittest.TestCase):
    def upstream(self, arts=ARTS, **faults):
        up = FakeUpstream(arts, **faults)
        self.addCleanup(up.stop)
        return up

    def test_renumbered_group_restarts_at_the_first_number(self):
        up = self.upstream()
        s = Store(self, up.port, ranges={"Min": 5000, "Max": 5000, "FirstPullDone": 1})
        r = s.pull()
        self.assertEqual(stored(r), [mid(n) for n in range(1, 6)])
        self.assertEqual(s.low_mark(), 5)
        self.assertIn("Renumber triggered: Old(5000-5000)", s.log())

    def test_group_reply_with_three_fields_cancels_and_files_a_notice(self):
        up = self.upstream(group_reply="211 5 1")
        s = Store(self, up.port)
        r = s.pull()
        self.assertEqual(r["state"], 0)
        self.assertEqual(stored(r), [])
        log = s.log()
        self.assertIn('Invalid GROUP-reply assumed: "211 5 1"', log)
        notices = [a["subject"] for g, v in r["groups"].items() if g.startswith("internal")
                   for a in v["articles"]]
        self.assertIn("[127.0.0.1, %s] Pull error!" % GROUP, notices)
        self.assertFalse(any(c.startswith("XOVER") for c in up.commands))

    def test_list_without_end_times_out_and_keeps_the_marks(self):
        up = self.upstream(xover="no-end")
        s = Store(self, up.port, command_timeout=1)
        r = s.pull()
        self.assertEqual(r["state"], 0)
        self.assertEqual(stored(r), [])
        self.assertEqual(s.low_mark(), 0)  # set to S - 1 before the overview was asked for

    def test_close_mid_article_keeps_what_was_stored_and_the_next_pull_goes_on(self):
        up = self.upstream(article=lambda n: "close-mid" if n == 3 else None)
        s = Store(self, up.port)
        r = s.pull()
        self.assertEqual(stored(r), [mid(1), mid(2)])
        self.assertEqual(s.low_mark(), 2)
        up.faults.clear()
        self.assertEqual(stored(s.pull()), [mid(n) for n in range(1, 6)])
        self.assertEqual(s.low_mark(), 5)

    def test_refusals_stubs_and_the_number_fallback(self):
        cases = [
            # (faults, stored after the first pull, low mark, articles asked for again by the second pull)
            ({"article": lambda n: "503" if n == 2 else None}, [1], 1, True),
            ({"article": lambda n: "stub" if n == 2 else None}, [1, 3, 4, 5], 5, False),
            ({"xover": "refuse"}, [1, 2, 3, 4, 5], 5, False),
        ]
        for faults, want, mark, retried in cases:
            with self.subTest(faults=sorted(faults)):
                up = self.upstream(**faults)
                s = Store(self, up.port)
                r = s.pull()
                self.assertEqual(stored(r), [mid(n) for n in want])
                self.assertEqual(s.low_mark(), mark)
                if "xover" in faults:
                    self.assertIn("XOVER-failed -> ignore scorefile, load by number", s.log())
                up.faults.clear()
                up.commands.clear()
                s.pull()
                self.assertEqual("ARTICLE 2" in up.commands, retried)

    def test_broken_overview_lines_and_garbage_bytes(self):
        arts = dict(ARTS)
        arts[4] = article(4, body="bin\x00ary \x01\x02\xff\xfe garbage\r\n..dotted\r\n\x1b[0m")
        lines = ["1\tart 1\tf@example.invalid\tdate\t%s\t\t1\t1\t" % mid(1),
                 "2\tno message-id here",  # too few fields: no Message-ID, taken as known
                 "",  # no number at all
                 "x3\tnot a number\t\t\t%s" % mid(3),
                 "4\tart 4\tf\td\t%s\t\t1\t1\t" % mid(4),
                 "\xff\xfe\x00 garbage"]
        up = self.upstream(arts, overview=lines)
        s = Store(self, up.port)
        r = s.pull()
        self.assertEqual(stored(r), [mid(1), mid(4)])
        self.assertEqual(r["counters"]["NewsIn"], 6)
        self.assertEqual(r["counters"]["NewsHistoryHits"], 1)
        self.assertEqual(s.low_mark(), 4)
        self.assertEqual(r["state"], 4)

    def test_kill_mid_pull_refetches_rather_than_skips(self):
        gate = threading.Event()
        up = self.upstream(article=lambda n: "hang" if n == 4 and not gate.is_set() else None)
        s = Store(self, up.port)
        proc = subprocess.Popen(s.command(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if "ARTICLE 4" in up.commands:
                break
            time.sleep(0.05)
        time.sleep(0.3)
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
        gate.set()
        up.released.set()
        r = s.pull()
        self.assertEqual(sorted(set(stored(r))), sorted(mid(n) for n in range(1, 6)))
        self.assertEqual(s.low_mark(), 5)


if __name__ == "__main__":
    unittest.main()
