"""End to end: pulls from a real INN2 upstream, started privately on a loopback port with its own spool.

Each pull runs through the pull driver (one news job of one server: connect, informational files, the
Message-ID queue, every pulled group) on a fresh MainDir; the store, the marks in "data.ini", "Kills.log" and
the counters are checked. The same scenario runs with "pull.pipeline" 1 (one request at a time) and 8, and
both must give the same store, counters, marks and kill log."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import inn_peer

DRIVER = os.environ.get("TOLVANE_PULL_DRIVER", "tolvane_pull_driver")
OK, WHY = inn_peer.available()
GROUPS = ["pull.big", "pull.kill", "pull.x1", "pull.x2", "pull.mid"]


def mid(group, i):
    return "<%d.%s@upstream.invalid>" % (i, group)


def articles(group, first, count, newsgroups=None, subject="article %d"):
    return [(mid(group, i), inn_peer.make_article(newsgroups or group, mid(group, i), subject=subject % i))
            for i in range(first, first + count)]


class Store:
    """A MainDir that pulls the upstream."""

    def __init__(self, port, pipeline, groups=GROUPS, scores=""):
        self.dir = tempfile.mkdtemp(prefix="tolvane-pull-")
        self.write("Server.hst", "127.0.0.1,%d\r\n" % port)
        self.write("Groups.hst", "".join(g + "\r\n" for g in groups))
        self.write("Pulls.hst", "".join(g + ",127.0.0.1\r\n" for g in groups))
        self.write("Tolvane.ini", "[Setup]\r\npull.pipeline=%d\r\nlog.file.mask=FFFF\r\n"
                                  "remote.timeout.command=30\r\n" % pipeline)
        if scores:
            self.write("Scores.hst", scores)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", newline="") as f:
            f.write(text)

    def read(self, *parts):
        try:
            with open(os.path.join(self.dir, *parts), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def pull(self, *args):
        r = subprocess.run([DRIVER, "--main-dir", self.dir, "--server", "127.0.0.1", *args],
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError("driver failed: " + r.stderr)
        return json.loads(r.stdout)

    def log(self):
        """Every log file of the pulls so far (each pull starts a new "0.log")."""
        logs = os.path.join(self.dir, "Logs")
        names = sorted(os.listdir(logs), key=lambda n: -int(n.split(".")[0])) if os.path.isdir(logs) else []
        return "".join(self.read("Logs", n) for n in names)

    def marks(self, group):
        text = self.read("Groups", group, "data.ini")
        out = {}
        for line in text.splitlines():
            for key in ("Min", "Max", "FirstPullDone"):
                if line.startswith("127.0.0.1.%s=" % key):
                    out[key] = int(line.split("=", 1)[1])
        return out

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def stored_mids(result, group):
    return [a["mid"] for a in result["groups"][group]["articles"]]


@unittest.skipUnless(OK, WHY)
class PullFromInn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inn = inn_peer.InnPeer(GROUPS).setup().start()
        seed = articles("pull.big", 1, 5000)
        seed += articles("pull.kill", 1, 20, subject="keep %d")
        seed += articles("pull.kill", 21, 5, subject="spam %d")
        seed += articles("pull.x1", 1, 10, newsgroups="pull.x1,pull.x2")
        seed += articles("pull.x2", 11, 5)
        seed += articles("pull.mid", 1, 3)
        assert cls.inn.seed(seed) == len(seed), cls.inn.log_text()
        for g, n in (("pull.big", 5000), ("pull.kill", 25), ("pull.x1", 10), ("pull.x2", 15), ("pull.mid", 3)):
            assert cls.inn.wait_count(g, n) >= n, g

    @classmethod
    def tearDownClass(cls):
        cls.inn.__exit__(None, None, None)

    def scenario(self):
        """Two stores, serial and pipelined, in step: a first pull, then 350 new articles in pull.big pulled
        in four runs. Returns (store, runs, marks) for each."""
        stores = [Store(self.inn.port, p, scores="[pull.kill]\r\n-500 Subject spam\r\n") for p in (1, 8)]
        for s in stores:
            self.addCleanup(s.remove)
        runs = [[s.pull()] for s in stores]
        self.assertEqual(self.inn.seed(articles("pull.big", 5001, 350)), 350)
        self.assertGreaterEqual(self.inn.wait_count("pull.big", 5350), 5350)
        for _ in range(4):
            for s, r in zip(stores, runs):
                r.append(s.pull("--groups", "pull.big"))
        return [(s, r, {g: s.marks(g) for g in GROUPS}) for s, r in zip(stores, runs)]

    def test_pull_limits_scores_history_and_pipelining(self):
        (serial, runs1, marks1), (piped, runs8, marks8) = self.scenario()
        first = runs1[0]
        # pull.big: the newest 100 of 5000; the low mark moved to the last candidate.
        self.assertEqual(stored_mids(first, "pull.big"), [mid("pull.big", i) for i in range(4901, 5001)])
        self.assertTrue("Server has 1-5000. We want 4901-5000." in serial.log())
        # Later pulls take the 350 new ones 100 at a time, oldest first, then the remaining 50.
        got = [len(r["groups"]["pull.big"]["articles"]) for r in runs1[1:]]
        self.assertEqual(got, [200, 300, 400, 450])
        self.assertEqual(stored_mids(runs1[-1], "pull.big")[-450:],
                         [mid("pull.big", i) for i in range(4901, 5351)])
        self.assertEqual(marks1["pull.big"], {"Min": 5350, "Max": 5350, "FirstPullDone": 1})
        # The score file killed the five "spam" articles and logged them.
        self.assertEqual(stored_mids(first, "pull.kill"), [mid("pull.kill", i) for i in range(1, 21)])
        kills = serial.read("Groups", "Kills.log").splitlines()
        self.assertEqual(len(kills), 5)
        self.assertTrue(all(k.startswith("127.0.0.1\tpull.kill\t-500\t") for k in kills))
        self.assertIn("\t" + mid("pull.kill", 21) + "\t", kills[0])
        self.assertEqual(first["counters"]["NewsKilled"], 5)
        # The crosspost is stored once in each group with both numbers in "Xref"; pulling pull.x2 meets its
        # Message-IDs in the history and asks for none of them.
        self.assertEqual(stored_mids(first, "pull.x1"), [mid("pull.x1", i) for i in range(1, 11)])
        x2 = first["groups"]["pull.x2"]["articles"]
        self.assertEqual([a["mid"] for a in x2], [mid("pull.x1", i) for i in range(1, 11)] +
                         [mid("pull.x2", i) for i in range(11, 16)])
        self.assertRegex(x2[0]["xref"], r"^\S+ pull\.x1:1 pull\.x2:1$")
        self.assertEqual(serial.log().count("Skipped (History): "), 10)
        self.assertEqual(first["counters"]["NewsHistoryHits"], 10)
        self.assertEqual(first["counters"]["NewsIn"], 100 + 25 + 10 + 15 + 3)
        self.assertEqual(first["counters"]["NewsLoaded"], 100 + 20 + 10 + 5 + 3)
        # The informational files of the server.
        self.assertTrue(serial.read("Server", "127.0.0.1", "greeting.txt").startswith("200"))
        self.assertIn("pull.big ", serial.read("Server", "127.0.0.1", "groups.txt"))

        # The pipelined pull gives the same store, marks, kill log and counters.
        self.assertEqual(marks8, marks1)
        self.assertEqual(piped.read("Groups", "Kills.log"), serial.read("Groups", "Kills.log"))
        for a, b in zip(runs1, runs8):
            self.assertEqual(a["counters"]["NewsLoaded"], b["counters"]["NewsLoaded"])
            self.assertEqual(a["counters"]["NewsHistoryHits"], b["counters"]["NewsHistoryHits"])
            self.assertEqual(a["counters"]["NewsKilled"], b["counters"]["NewsKilled"])
            strip = lambda r: {g: [(x["number"], x["mid"], x["xref"]) for x in v["articles"]]
                               for g, v in r["groups"].items() if g in GROUPS}
            self.assertEqual(strip(a), strip(b))

    def test_descriptions_come_with_the_first_pull_and_when_the_list_changes(self):
        s = Store(self.inn.port, 8, groups=["pull.mid"])
        self.addCleanup(s.remove)

        def fetches():
            return s.log().count("> LIST NEWSGROUPS\r") + s.log().count("> LIST NEWSGROUPS\n")

        s.pull("--groups", "pull.mid")
        self.assertIn("pull.big\tTest group pull.big", s.read("Server", "127.0.0.1", "grpdescs.txt"))
        self.assertEqual(fetches(), 1)
        s.pull("--groups", "pull.mid")
        self.assertEqual(fetches(), 1)  # not again while the list stays the same
        # A full list fetched again but unchanged: no descriptions; changed: the descriptions too.
        ini = os.path.join(s.dir, "Server", "127.0.0.1", "Server.ini")
        for change, want in ((False, 1), (True, 2)):
            if change:
                self.inn.ctlinnd("newgroup", "pull.added")
            with open(ini, newline="") as f:
                text = f.read()
            with open(ini, "w", newline="") as f:
                f.write(text.replace("ReloadGroups=0", "ReloadGroups=1"))
            s.pull("--groups", "pull.mid")
            self.assertEqual(fetches(), want, change)

    def test_message_id_queue_with_and_without_force(self):
        s = Store(self.inn.port, 8, groups=["pull.mid", "pull.x1"])
        self.addCleanup(s.remove)
        s.pull("--groups", "pull.mid")  # stores the three pull.mid articles
        s.write("Server/127.0.0.1/getmids.txt",
                "%s\r\n!%s\r\n<absent@nowhere.invalid>\r\n%s\r\n" %
                (mid("pull.mid", 1), mid("pull.mid", 2), mid("pull.x1", 3)))
        r = s.pull("--groups", "")
        self.assertEqual(s.read("Server", "127.0.0.1", "getmids.txt"), "")
        # The known one is dropped, the forced one is stored again, the absent one (430) is dropped, the new
        # one is stored in the group its Newsgroups header names.
        self.assertEqual(stored_mids(r, "pull.mid"), [mid("pull.mid", i) for i in (1, 2, 3, 2)])
        self.assertEqual(stored_mids(r, "pull.x1"), [mid("pull.x1", 3)])
        self.assertTrue("GetByMID %s: already in history" % mid("pull.mid", 1) in s.log())
        self.assertEqual(r["counters"]["NewsLoaded"], 2)
        self.assertEqual(r["counters"]["NewsIn"], 2)


if __name__ == "__main__":
    unittest.main()
