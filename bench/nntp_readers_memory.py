#!/usr/bin/env python3
"""Memory per reader of an NNTP server: READERS connections, each in a group of its own, each sends GROUP, XOVER
over the group and ARTICLE of its first article, then stays connected. The resident memory of the server (the
process PID and all its descendants) is taken idle, with all readers connected, and after they have left.

    bench/nntp_readers_memory.py --prepare MAINDIR [--readers 1000] [--articles 20] [--port 31119]
        writes a Tolvane MainDir with one group "bench.mem.N" of ARTICLES articles per reader.
    bench/nntp_readers_memory.py HOST:PORT --pid PID [--readers 1000] [--user admin --password x] [--settle 3]
        runs the readers against any server that carries those groups.
    bench/nntp_readers_memory.py --tolvane BUILD/tolvane --main-dir MAINDIR [--readers 1000]
        starts that program on a copy of the prepared MAINDIR (on its port), runs the readers against it and stops it."""
import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def group_name(n):
    return "bench.mem.%04d" % n


def article(group, n):
    body = "".join("Line %d of article %d in %s, ordinary text of a typical news line.\r\n" % (i, n, group)
                   for i in range(30))
    return ("X-Tolvane-Info: Score=0 Received=20261222000000\r\nXref: localhost %s:%d\r\nPath: not-for-mail\r\n"
            "From: Bench <bench@example.invalid>\r\nNewsgroups: %s\r\nSubject: Article %d of %s\r\n"
            "Date: Tue, 22 Dec 2026 12:00:00 +0000\r\nMessage-ID: <%d.%s@example.invalid>\r\nLines: 30\r\n\r\n%s"
            % (group, n, group, n, group, n, group, body)).encode()


def prepare(a):
    names = [group_name(g) for g in range(1, a.readers + 1)]
    for name in names:
        gdir = os.path.join(a.prepare, "Groups", name)
        os.makedirs(gdir, exist_ok=True)
        dat, idx = bytearray(), bytearray()
        for n in range(1, a.articles + 1):
            text = article(name, n)
            idx += struct.pack("<ii", n, len(dat))
            dat += struct.pack("<I", len(text)) + text
        for ext, data in (("dat", dat), ("idx", idx)):
            with open(os.path.join(gdir, "data." + ext), "wb") as f:
                f.write(data)
        with open(os.path.join(gdir, "data.ini"), "wb") as f:
            f.write(b"[Info]\r\nCreated=20261222000000\r\n[Ranges]\r\nLocal.Min=1\r\nLocal.Max=%d\r\n" % a.articles)
    with open(os.path.join(a.prepare, "Groups.hst"), "wb") as f:
        f.write("".join(n + "\r\n" for n in names).encode())
    with open(os.path.join(a.prepare, "Tolvane.ini"), "wb") as f:
        f.write(("[Setup]\r\nlocal.port.nntp=%d\r\nlocal.autostart.nntp=1\r\nlocal.autostart.pop3=0\r\n"
                 "local.autostart.smtp=0\r\nlocal.limit.connections.nntp=0\r\nlocal.limit.connections.perip=0\r\n"
                 "FQDN=bench.tolvane.invalid\r\n" % a.port).encode())
    print("prepared %s: %d groups of %d articles, port %d" % (a.prepare, a.readers, a.articles, a.port))


def tree_rss_kb(pid):
    """Resident kB of the process and all its descendants."""
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    parent[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    tree, grew = {pid}, True
    while grew:
        more = {p for p, pp in parent.items() if pp in tree} - tree
        tree |= more
        grew = bool(more)
    total = 0
    for p in tree:
        try:
            with open("/proc/%d/status" % p) as f:
                total += next((int(l.split()[1]) for l in f if l.startswith("VmRSS:")), 0)
        except OSError:
            pass
    return total


class Reader:
    def __init__(self, host, port, user, password):
        self.s = socket.create_connection((host, port), timeout=30)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.line()
        if user and self.command("AUTHINFO USER " + user, False).startswith(b"381"):
            self.command("AUTHINFO PASS " + password, False)

    def line(self):
        for _ in range(100000):
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out, self.buf = self.buf[:i], self.buf[i + 2:]
                return out
            got = self.s.recv(65536)
            if not got:
                raise ConnectionError("connection closed")
            self.buf += got
        raise RuntimeError("reply line too long")

    def command(self, text, multi):
        self.s.sendall(text.encode() + b"\r\n")
        status = self.line()
        if multi and status[:1] == b"2":
            for _ in range(10000000):
                if self.line() == b".":
                    break
        return status


def run(a):
    host, port = a.server.rsplit(":", 1)
    idle = tree_rss_kb(a.pid)
    readers = []
    t0 = time.time()
    for g in range(1, a.readers + 1):
        r = Reader(host, int(port), a.user, a.password)
        status = r.command("GROUP " + group_name(g), False)
        if not status.startswith(b"211"):
            sys.exit("GROUP %s: %s" % (group_name(g), status.decode(errors="replace")))
        first = status.split()[2].decode()
        r.command("XOVER %s-" % first, True)
        r.command("ARTICLE " + first, True)
        readers.append(r)
    time.sleep(a.settle)
    busy = tree_rss_kb(a.pid)
    took = time.time() - t0
    for r in readers:
        try:
            r.s.sendall(b"QUIT\r\n")
        except OSError:
            pass
        r.s.close()
    time.sleep(a.settle)
    after = tree_rss_kb(a.pid)
    print("readers=%d  idle=%.1f MB  with readers=%.1f MB  per reader=%.0f kB  after=%.1f MB (%+.0f %% of idle)"
          "  connect+read %.1f s" % (a.readers, idle / 1024, busy / 1024, (busy - idle) / a.readers, after / 1024,
                                      100.0 * (after - idle) / idle if idle else 0, took))


def run_tolvane(a):
    work = tempfile.mkdtemp(prefix="tolvane-readers-")
    main_dir = os.path.join(work, "main")
    shutil.copytree(a.main_dir, main_dir)
    proc = subprocess.Popen([a.tolvane, "--main-dir", main_dir + "/"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    with open(os.path.join(main_dir, "Tolvane.ini"), "rb") as f:
        a.port = next(int(l.split(b"=", 1)[1]) for l in f.read().splitlines() if l.startswith(b"local.port.nntp="))
    try:
        for _ in range(240):  # until the server answers a logged-in GROUP
            try:
                r = Reader("127.0.0.1", a.port, a.user, a.password)
                ok = r.command("GROUP " + group_name(1), False).startswith(b"211")
                r.s.close()
                if ok:
                    break
            except OSError:
                pass
            time.sleep(0.5)
        else:
            sys.exit("%s did not serve %s on port %d" % (a.tolvane, group_name(1), a.port))
        time.sleep(a.settle)
        a.server, a.pid = "127.0.0.1:%d" % a.port, proc.pid
        run(a)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server", nargs="?")
    p.add_argument("--prepare")
    p.add_argument("--pid", type=int)
    p.add_argument("--tolvane")
    p.add_argument("--main-dir")
    p.add_argument("--readers", type=int, default=1000)
    p.add_argument("--articles", type=int, default=20)
    p.add_argument("--port", type=int, default=31119)
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="x")
    p.add_argument("--settle", type=float, default=3.0)
    a = p.parse_args()
    if a.prepare:
        prepare(a)
    elif a.tolvane and a.main_dir:
        run_tolvane(a)
    elif a.server and a.pid:
        run(a)
    else:
        p.error("give --prepare MAINDIR, --tolvane and --main-dir, or HOST:PORT and --pid")


if __name__ == "__main__":
    main()
