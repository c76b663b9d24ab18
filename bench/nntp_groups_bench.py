#!/usr/bin/env python3
"""Group-list benchmark of any NNTP server (stdlib only, raw sockets, one command at a time): GROUP over every
group of a list, LIST ACTIVE, LIST ACTIVE with a wildmat, and NEWGROUPS, each timed alone; medians of the
repeats. The same client measures Tolvane and its peers.

  nntp_groups_bench.py --prepare MAINDIR --groups 1000 [--port 11119]
      a Tolvane MainDir with GROUPS empty groups "bench.g0001" ... and the local NNTP server on PORT
  nntp_groups_bench.py --host 127.0.0.1 --port P --groups 1000 [--user U --password W] [--repeat 3] [--label L]
"""
import argparse
import os
import socket
import statistics
import time


def group_names(n):
    return ["bench.g%04d" % i for i in range(1, n + 1)]


def prepare(main_dir, n, port):
    os.makedirs(main_dir, exist_ok=True)
    with open(os.path.join(main_dir, "Groups.hst"), "w", newline="") as f:
        f.write("".join(g + "\r\n" for g in group_names(n)))
    with open(os.path.join(main_dir, "Tolvane.ini"), "w", newline="") as f:
        f.write("[Setup]\r\nlocal.port.nntp=%d\r\nlocal.autostart.nntp=1\r\nlocal.autostart.pop3=0\r\n"
                "local.autostart.smtp=0\r\nlocal.port.nntps=0\r\nlocal.timeout.quitdelay=0\r\n" % port)
    for g in group_names(n):
        d = os.path.join(main_dir, "Groups", g)
        os.makedirs(d, exist_ok=True)
        for name in ("data.dat", "data.idx"):
            open(os.path.join(d, name), "wb").close()
        with open(os.path.join(d, "data.ini"), "w", newline="") as f:
            f.write("[Info]\r\nCreated=20240101000000\r\n[Ranges]\r\nLocal.Min=1\r\nLocal.Max=0\r\n")


class Conn:
    def __init__(self, host, port, user, password):
        self.s = socket.create_connection((host, port), timeout=60)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.f = self.s.makefile("rb")
        self.line()
        if user:
            self.cmd("AUTHINFO USER " + user)
            self.cmd("AUTHINFO PASS " + password)
        self.cmd("MODE READER")

    def line(self):
        return self.f.readline().decode("latin-1").rstrip("\r\n")

    def cmd(self, text):
        self.s.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def multi(self, text):
        first = self.cmd(text)
        lines = []
        if first[:1] == "2":
            for _ in range(10_000_000):
                l = self.line()
                if l == ".":
                    break
                lines.append(l)
        return first, lines

    def close(self):
        try:
            self.cmd("QUIT")
        finally:
            self.s.close()


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--prepare")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=11119)
    p.add_argument("--groups", type=int, default=1000)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--label", default="server")
    a = p.parse_args()
    if a.prepare:
        prepare(a.prepare, a.groups, a.port)
        return
    if a.host not in ("127.0.0.1", "::1", "localhost"):
        raise SystemExit("loopback hosts only")
    names = group_names(a.groups)
    rows = {"group": [], "list_active": [], "list_wildmat": [], "newgroups": []}
    for _ in range(a.repeat):
        c = Conn(a.host, a.port, a.user, a.password)
        t, bad = timed(lambda: [r for r in (c.cmd("GROUP " + g) for g in names) if not r.startswith("211 ")])
        if bad:
            raise SystemExit("GROUP failed: " + bad[0])
        rows["group"].append(t)
        t, (first, lines) = timed(lambda: c.multi("LIST ACTIVE"))
        assert first.startswith("215") and len(lines) >= a.groups, first
        rows["list_active"].append(t)
        t, (first, lines) = timed(lambda: c.multi("LIST ACTIVE bench.g00*"))
        assert first.startswith("215") and len(lines) == min(99, a.groups), (first, len(lines))
        rows["list_wildmat"].append(t)
        t, (first, lines) = timed(lambda: c.multi("NEWGROUPS 19990101 000000 GMT"))
        assert first.startswith("231"), first
        rows["newgroups"].append(t)
        c.close()
    for name, values in rows.items():
        print("MEDIAN %-8s %-13s %8.4f s  (%d groups, runs %s)" % (
            a.label, name, statistics.median(values), a.groups, " ".join("%.4f" % v for v in values)))


if __name__ == "__main__":
    main()
