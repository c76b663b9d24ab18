#!/usr/bin/env python3
"""Pull benchmark: a private INN2 on loopback is seeded with COUNT articles of about SIZE bytes, then Tolvane
pulls them into an empty store with "pull.pipeline" 1 and 8 (through the pull driver of the test build), and,
for comparison in the same run, leafnode's fetchnews pulls the same group from the same INN.

    sudo python3 bench/pull_bench.py --driver build/tests/tolvane_pull_driver \
        [--count 20000] [--size 2048] [--reps 3] [--leafnode /path/to/leafnode.sh]
        [--slow-count 500] [--tls]

With --tls the pipelined pull also runs over TLS, through stand-alone nnrpd processes with a certificate of a
test CA: STARTTLS on a plain-text port and NNTPS (nnrpd -S), the certificate verified.

Runs wherever it is started: in the default network namespace, or inside a private namespace whose loopback
routes carry "quickack 1" (ip netns exec NAME python3 bench/pull_bench.py ...), where INN's own speed shows.
In the default namespace a strict one-at-a-time client of INN waits ~40 ms per article (INN writes a reply in
two pieces and the client's ACK is delayed), so --slow-count limits the runs that may meet that stall (the
serial pull and leafnode) to a group of that many articles; 0 runs them on the full group.

Needs root (innd) and the inn2 package. Prints one line per run and the medians. Loopback only."""
import argparse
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

BIG, SMALL = "bench.pull", "bench.small"


def seed(inn, group, count, size):
    batch = []
    done = 0
    for i in range(1, count + 1):
        mid = "<%d.%s@bench.invalid>" % (i, group)
        batch.append((mid, inn_peer.make_article(group, mid, subject="bench %d" % i, body_size=size)))
        if len(batch) == 2000 or i == count:
            done += inn.seed(batch)
            batch = []
    inn.wait_count(group, count, timeout=300)
    return done


def tolvane_pull(driver, port, group, pipeline, limit_first, server_ini=""):
    d = tempfile.mkdtemp(prefix="tolvane-bench-pull-")
    try:
        files = [("Server.hst", "127.0.0.1,%d\r\n" % port), ("Groups.hst", group + "\r\n"),
                 ("Pulls.hst", group + ",127.0.0.1\r\n"),
                 ("Tolvane.ini", "[Setup]\r\npull.pipeline=%d\r\npull.limit.first=%d\r\n" % (pipeline, limit_first))]
        if server_ini:
            files.append((os.path.join("Server", "127.0.0.1", "Server.ini"), server_ini))
        for name, text in files:
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            with open(os.path.join(d, name), "w", newline="") as f:
                f.write(text)
        t0 = time.monotonic()
        r = subprocess.run([driver, "--main-dir", d, "--server", "127.0.0.1", "--no-dump", "--no-getmids"],
                           capture_output=True, text=True, timeout=3600)
        wall = time.monotonic() - t0
        out = json.loads(r.stdout)
        return out["counters"]["NewsLoaded"], out["ms"] / 1000.0, wall
    finally:
        shutil.rmtree(d, ignore_errors=True)


def leafnode_pull(script, port, group):
    w = tempfile.mkdtemp(prefix="tolvane-bench-leafnode-")
    env = dict(os.environ, UPSTREAM_PORT=str(port))
    try:
        subprocess.run(["bash", script, "setup", w, group], env=env, check=True, capture_output=True, timeout=120)
        r = subprocess.run(["bash", script, "pull", w, "-w"], env=env, capture_output=True, text=True, timeout=3600)
        m = re.search(r"fetchnews: ([0-9.]+) s, (\d+) articles", r.stdout)
        if not m:
            raise RuntimeError("fetchnews: " + r.stdout[-500:] + r.stderr[-500:])
        return int(m.group(2)), float(m.group(1))
    finally:
        shutil.rmtree(w, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--slow-count", type=int, default=0)
    ap.add_argument("--leafnode", default="")
    ap.add_argument("--tls", action="store_true")
    a = ap.parse_args()
    ok, why = inn_peer.available()
    if not ok:
        sys.exit("pull_bench: " + why)
    ns = subprocess.run(["ip", "netns", "identify", str(os.getpid())], capture_output=True, text=True).stdout.strip()
    print("# pull benchmark: %d articles of ~%d bytes; netns: %s" % (a.count, a.size, ns or "default"))
    groups = [BIG] + ([SMALL] if a.slow_count else [])
    with inn_peer.InnPeer(groups) as inn:
        inn.setup().start()
        t0 = time.monotonic()
        n = seed(inn, BIG, a.count, a.size)
        print("# INN seeded %d articles in %.2f s" % (n, time.monotonic() - t0))
        if a.slow_count:
            seed(inn, SMALL, a.slow_count, a.size)
        results = {}
        tls_runs = []
        if a.tls:
            from tls_certs import make_certificates
            certs = os.path.join(inn.dir, "certs")
            os.makedirs(certs)
            if not make_certificates(certs):
                sys.exit("pull_bench: the openssl program is missing")
            pem, key = os.path.join(certs, "srv.pem"), os.path.join(certs, "srv.key")
            ca = "TLSCAFile=%s\r\n" % os.path.join(certs, "ca.pem")
            tls_runs = [("starttls", inn.start_tls_reader(pem, key, implicit=False), "TLS=starttls\r\n" + ca),
                        ("nntps", inn.start_tls_reader(pem, key, implicit=True), "TLS=implicit\r\n" + ca)]

        def record(label, articles, seconds, extra=""):
            results.setdefault(label, []).append(articles / seconds if seconds > 0 else 0.0)
            print("%-34s %6d articles %8.3f s %9.0f art/s %s" % (label, articles, seconds,
                                                                  articles / seconds if seconds else 0, extra),
                  flush=True)

        for _ in range(a.reps):
            for pipeline in (8, 1):
                slow = pipeline == 1 and a.slow_count
                group = SMALL if slow else BIG
                loaded, pull_s, wall = tolvane_pull(a.driver, inn.port, group, pipeline, 0)
                record("tolvane pull.pipeline=%d %s" % (pipeline, group), loaded, pull_s,
                       "(process %.3f s)" % wall)
            for label, port, ini in tls_runs:
                loaded, pull_s, wall = tolvane_pull(a.driver, port, BIG, 8, 0, "[Setup]\r\n" + ini)
                record("tolvane pull.pipeline=8 %s %s" % (label, BIG), loaded, pull_s, "(process %.3f s)" % wall)
            if a.leafnode:
                group = SMALL if a.slow_count else BIG
                got, secs = leafnode_pull(a.leafnode, inn.port, group)
                record("leafnode fetchnews -w %s" % group, got, secs)
        print("# medians (articles per second)")
        for label, rates in results.items():
            print("%-34s %9.0f art/s" % (label, statistics.median(rates)))


if __name__ == "__main__":
    main()
