#!/usr/bin/env python3
"""Writes a Tolvane MainDir for the news-serving table: group "bench.test" with COUNT articles of about SIZE
bytes (the articles of the bench-peers client, stored as Tolvane stores a pulled article: "X-Tolvane-Info:"
and "Xref:" first), and an empty local group "bench.post" for the POST runs. Default log settings.

    bench/prepare_news.py MAINDIR [--port 31119] [--count 20000] [--size 2048] [--bench-peers DIR]

Then start: build/tolvane --main-dir MAINDIR, and run bench/tolvane_table.sh 127.0.0.1 PORT."""
import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("main_dir")
    p.add_argument("--port", type=int, default=31119)
    p.add_argument("--count", type=int, default=20000)
    p.add_argument("--size", type=int, default=2048)
    # Default: the shared bench-peers directory beside the checkout (or beside the directory of worktrees).
    default = os.environ.get("BENCH_PEERS") or next(
        (d for d in (os.path.join(HERE, "..", "..", "shared", "bench-peers"),
                     os.path.join(HERE, "..", "..", "..", "shared", "bench-peers")) if os.path.isdir(d)), "")
    p.add_argument("--bench-peers", default=default)
    a = p.parse_args()
    sys.path.insert(0, a.bench_peers)
    from benchlib import make_article  # the same articles the peers are seeded with

    group = "bench.test"
    gdir = os.path.join(a.main_dir, "Groups", group)
    os.makedirs(gdir, exist_ok=True)
    os.makedirs(os.path.join(a.main_dir, "Groups", "bench.post"), exist_ok=True)
    dat, idx = bytearray(), bytearray()
    for n in range(1, a.count + 1):
        mid, art = make_article(n - 1, a.size, group)
        text = ("X-Tolvane-Info: Score=0 Received=20261222000000\r\nXref: localhost %s:%d\r\n" % (group, n)).encode()
        text += art if isinstance(art, bytes) else art.encode("latin-1")
        idx += struct.pack("<ii", n, len(dat))
        dat += struct.pack("<I", len(text)) + text
    with open(os.path.join(gdir, "data.dat"), "wb") as f:
        f.write(dat)
    with open(os.path.join(gdir, "data.idx"), "wb") as f:
        f.write(idx)
    with open(os.path.join(gdir, "data.ini"), "wb") as f:
        f.write(b"[Info]\r\nCreated=20261222000000\r\n[Ranges]\r\nLocal.Min=1\r\nLocal.Max=%d\r\n" % a.count)
    with open(os.path.join(a.main_dir, "Groups.hst"), "wb") as f:
        f.write(b"bench.test\r\nbench.post\r\n")
    with open(os.path.join(a.main_dir, "Tolvane.ini"), "wb") as f:
        f.write(("[Setup]\r\nlocal.port.nntp=%d\r\nlocal.autostart.nntp=1\r\nlocal.autostart.pop3=0\r\n"
                 "local.autostart.smtp=0\r\nlocal.limit.connections.perip=0\r\nFQDN=bench.tolvane.invalid\r\n" % a.port).encode())
    print("prepared %s: %d articles (%.1f MB) in %s, port %d" % (a.main_dir, a.count, len(dat) / 1e6, group, a.port))


if __name__ == "__main__":
    main()
