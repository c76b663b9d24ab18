#!/usr/bin/env python3
"""Steady-state pull benchmark: a private INN2 on loopback carries GROUPS groups; Tolvane (through the pull driver
of the test build) and leafnode's fetchnews each take a first pull of INITIAL articles per group (not timed),
then INN gets NEW more articles in every group and the second pull of each side is timed. Both pull the same
articles from the same INN in the same run, one side after the other.

    sudo python3 bench/pull_steady_bench.py --driver build/tests/tolvane_pull_driver \
        [--groups 1000] [--initial 5] [--new 5] [--size 1024] [--reps 3] [--leafnode /path/to/leafnode.sh]

Without --leafnode only Tolvane is measured. Needs root (innd) and the inn2 package. Loopback only.
Each repetition adds NEW articles per group again, so every timed pull fetches exactly GROUPS x NEW articles."""
import argparse
import email.utils
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import inn_peer  # noqa: E402


def group_names(count):
    return ["steady.g%04d" % i for i in range(count)]


def seed_round(inn, groups, per_group, size, tag):
    # Dated now: fetchnews drops articles older than its expire time.
    date = email.utils.formatdate(usegmt=True)
    batch = []
    for g in groups:
        for i in range(per_group):
            mid = "<%s.%d.%s@bench.invalid>" % (tag, i, g)
            batch.append((mid, inn_peer.make_article(g, mid, subject="steady %s %d" % (tag, i), body_size=size,
                                                      date=date)))
    done = 0
    for start in range(0, len(batch), 2000):
        done += inn.seed(batch[start:start + 2000])
    return done


class TolvaneSide:
    def __init__(self, driver, port, groups):
        self.driver = driver
        self.dir = tempfile.mkdtemp(prefix="tolvane-bench-steady-")
        files = [("Server.hst", "127.0.0.1,%d\r\n" % port), ("Groups.hst", "".join(g + "\r\n" for g in groups)),
                 ("Pulls.hst", "".join(g + ",127.0.0.1\r\n" for g in groups)),
                 ("Tolvane.ini", "[Setup]\r\npull.pipeline=8\r\npull.limit.first=0\r\npull.limit=0\r\n")]
        for name, text in files:
            with open(os.path.join(self.dir, name), "w", newline="") as f:
                f.write(text)

    def pull(self):
        r = subprocess.run([self.driver, "--main-dir", self.dir, "--server", "127.0.0.1", "--no-dump",
                            "--no-getmids", "--no-infos"], capture_output=True, text=True, timeout=3600)
        out = json.loads(r.stdout)
        return out["counters"]["NewsLoaded"], out["ms"] / 1000.0

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class LeafnodeSide:
    def __init__(self, script, port, groups):
        self.script = script
        self.dir = tempfile.mkdtemp(prefix="tolvane-bench-steady-ln-")
        self.env = dict(os.environ, UPSTREAM_PORT=str(port))
        subprocess.run(["bash", script, "setup", self.dir] + groups, env=self.env, check=True, capture_output=True,
                       timeout=600)
        self.total = 0

    def pull(self):
        r = subprocess.run(["bash", self.script, "fetch", self.dir], env=self.env, capture_output=True, text=True,
                           timeout=3600)
        m = re.search(r"fetchnews: ([0-9.]+) s, (\d+) articles", r.stdout)
        if not m:
            raise RuntimeError("fetchnews: " + r.stdout[-500:] + r.stderr[-500:])
        now = int(m.group(2))
        got, self.total = now - self.total, now
        return got, float(m.group(1))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--groups", type=int, default=1000)
    ap.add_argument("--initial", type=int, default=5)
    ap.add_argument("--new", type=int, default=5)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--leafnode", default="")
    a = ap.parse_args()
    ok, why = inn_peer.available()
    if not ok:
        sys.exit("pull_steady_bench: " + why)
    groups = group_names(a.groups)
    print("# steady-state pull: %d groups, %d new articles each of ~%d bytes" % (a.groups, a.new, a.size))
    with inn_peer.InnPeer(groups) as inn:
        inn.setup().start()
        seed_round(inn, groups, a.initial, a.size, "initial")
        time.sleep(1)
        sides = [("tolvane", TolvaneSide(a.driver, inn.port, groups))]
        if a.leafnode:
            sides.append(("leafnode fetchnews", LeafnodeSide(a.leafnode, inn.port, groups)))
        try:
            for _, side in sides:
                side.pull()  # the first pull, not timed
            rates = {label: [] for label, _ in sides}
            for rep in range(a.reps):
                seed_round(inn, groups, a.new, a.size, "new%d" % rep)
                time.sleep(1)
                for label, side in sides:
                    got, secs = side.pull()
                    rates[label].append(got / secs if secs > 0 else 0.0)
                    print("%-20s %6d articles %8.3f s %8.0f art/s" % (label, got, secs, got / secs if secs else 0),
                          flush=True)
            print("# medians (articles per second)")
            for label, r in rates.items():
                print("%-20s %8.0f art/s" % (label, statistics.median(r)))
        finally:
            for _, side in sides:
                side.close()


if __name__ == "__main__":
    main()
