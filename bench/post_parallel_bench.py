#!/usr/bin/env python3
"""POST with several connections at once, on any NNTP server: CONNS processes of bench_nntp_post (the C client
of bench/, one connection each, one posting at a time as a news reader posts) post COUNT articles each into
GROUP; prints the postings per second of all together (the wall time of the slowest) and the median of REPS
runs. The same client measures every server, so Tolvane and a peer (INN's nnrpd, leafnode) are measured alike.

    python3 bench/post_parallel_bench.py --client build/bench/bench_nntp_post HOST:PORT \
        [--conns 8] [--count 500] [--group bench.post] [--reps 3] [--user U --pass P] [--label NAME]
        [--mode-reader]

A Tolvane MainDir for it: build/bench/bench_nntp_post --prepare DIR --port PORT (then tolvane --main-dir DIR)."""
import argparse
import statistics
import subprocess
import sys
import time


def run_once(a):
    cmd = [a.client, a.target, "--count", str(a.count), "--group", a.group, "--select"]
    if a.user:
        cmd += ["--user", a.user, "--pass", a.password]
    if a.mode_reader:
        cmd.append("--mode-reader")
    t0 = time.monotonic()
    procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for _ in range(a.conns)]
    outs = [p.communicate(timeout=1800)[0] for p in procs]
    wall = time.monotonic() - t0
    failed = [o for p, o in zip(procs, outs) if p.returncode != 0]
    if failed:
        sys.exit("post_parallel_bench: a client failed:\n" + failed[0][-800:])
    return a.conns * a.count / wall, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("target", help="HOST:PORT")
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--count", type=int, default=500)
    ap.add_argument("--group", default="bench.post")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", "--pass", default="")
    ap.add_argument("--label", default="server")
    ap.add_argument("--mode-reader", action="store_true", help="MODE READER first (INN)")
    a = ap.parse_args()
    if not a.target.startswith("127.0.0.1:"):
        sys.exit("post_parallel_bench: loopback targets only")
    rates = []
    for _ in range(a.reps):
        rate, wall = run_once(a)
        rates.append(rate)
        print("%-12s %d conns x %d postings %7.3f s %8.0f postings/s" % (a.label, a.conns, a.count, wall, rate),
              flush=True)
    print("%-12s MEDIAN %8.0f postings/s" % (a.label, statistics.median(rates)))


if __name__ == "__main__":
    main()
