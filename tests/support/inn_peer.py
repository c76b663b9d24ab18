"""A private INN2 (Debian package inn2) on a free loopback port, as the upstream news server of tests and
benchmarks: its own inn.conf, databases and spool in a temporary directory, nothing of the machine's own
INN touched. Connections from 127.0.0.1 are INN's own feeding peer (IHAVE, TAKETHIS: seed() uses that);
a client that sends MODE READER is handed to nnrpd (reading and POST).

innd must be started as root (it switches to the user "news" itself); available() tells whether this machine
can run it, and tests skip with its reason otherwise. Every wait is bounded; stop() ends innd by its PID.

start_tls_reader() adds a stand-alone nnrpd with a certificate on a port of its own: plain text offering
STARTTLS, or TLS from the first byte (nnrpd -S, NNTPS). It reads its own copy of the configuration, whose
readers.conf grants reading only to a user logged in over TLS (require_encryption, ckpasswd).
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from tolvane_harness import free_port

NEWSBIN = "/usr/lib/news/bin"
INN_ETC = "/etc/news"


def available():
    """(True, "") when a private INN can run here, else (False, the reason)."""
    if not os.path.exists(os.path.join(NEWSBIN, "innd")):
        return False, "inn2 is not installed (%s/innd missing)" % NEWSBIN
    if not os.path.exists(os.path.join(INN_ETC, "inn.conf")):
        return False, "inn2 is not installed (%s/inn.conf missing)" % INN_ETC
    if os.geteuid() != 0:
        return False, "a private innd must be started as root"
    try:
        pwd.getpwnam("news")
    except KeyError:
        return False, "the user 'news' does not exist"
    return True, ""


def make_article(newsgroups, mid, subject="test", body_size=200, sender="tester@example.invalid",
                 date="Mon, 21 Dec 2026 10:00:00 +0000", extra_headers=()):
    """An article text (CR LF line ends, no final dot) with a body of about body_size bytes."""
    lines = ["Path: upstream.invalid!not-for-mail", "From: " + sender, "Newsgroups: " + newsgroups,
             "Subject: " + subject, "Message-ID: " + mid, "Date: " + date]
    lines.extend(extra_headers)
    lines.append("")
    filler = "The quick brown fox jumps over the lazy dog, article %s. " % mid
    body, size = [], 0
    while size < body_size:
        line = filler[: min(76, body_size - size + 1)]
        body.append(line)
        size += len(line) + 2
    lines.extend(body or ["."])
    return "\r\n".join(lines) + "\r\n"


class InnPeer:
    """One private innd. Use as a context manager; the directory is removed afterwards."""

    def __init__(self, groups, port=None, workdir=None):
        self.groups = list(groups)
        self.port = port or free_port()
        self.owns_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="tolvane-inn-")
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, "etc", "inn.conf")
        self.proc = None
        self.readers = []

    # ---- set-up ------------------------------------------------------------------------------------------

    def _path(self, *parts):
        return os.path.join(self.dir, *parts)

    def env(self):
        e = dict(os.environ)
        e["INNCONF"] = self.conf
        return e

    def setup(self):
        for d in ("etc", "db", "run", "log", "http", "spool/articles", "spool/overview", "spool/incoming/tmp",
                  "spool/incoming/bad", "spool/outgoing", "spool/archive", "spool/innfeed"):
            os.makedirs(self._path(d), exist_ok=True)
        shutil.copytree(INN_ETC, self._path("etc"), dirs_exist_ok=True, symlinks=True)
        settings = {
            "pathetc": self._path("etc"), "pathfilter": self._path("etc", "filter"), "pathdb": self._path("db"),
            "pathrun": self._path("run"), "pathlog": self._path("log"), "pathhttp": self._path("http"),
            "pathspool": self._path("spool"), "patharticles": self._path("spool", "articles"),
            "pathoverview": self._path("spool", "overview"), "pathincoming": self._path("spool", "incoming"),
            "pathtmp": self._path("spool", "incoming", "tmp"), "pathoutgoing": self._path("spool", "outgoing"),
            "patharchive": self._path("spool", "archive"), "port": str(self.port),
            "nnrpdpostport": str(self.port), "bindaddress": "127.0.0.1", "server": "127.0.0.1",
            "pathhost": "upstream.invalid", "domain": "upstream.invalid", "mta": '"/bin/true %s"',
            "nnrpdloadlimit": "0", "maxconnections": "200", "doinnwatch": "false", "pgpverify": "false",
            "status": "0", "timer": "0", "artcutoff": "0",
        }
        kept = []
        with open(self.conf) as f:
            for line in f:
                key = line.split(":", 1)[0].strip()
                if key not in settings:
                    kept.append(line.rstrip("\n"))
        kept.extend("%s: %s" % (k, v) for k, v in settings.items())
        with open(self.conf, "w") as f:
            f.write("\n".join(kept) + "\n")
        with open(self._path("etc", "newsfeeds"), "w") as f:
            f.write("ME:*::\n")
        with open(self._path("etc", "incoming.conf"), "w") as f:
            f.write('streaming: true\nmax-connections: 64\npeer ME {\n  hostname: "localhost, 127.0.0.1"\n}\n')
        with open(self._path("etc", "readers.conf"), "w") as f:
            f.write('auth "local" {\n  hosts: "localhost, 127.0.0.1, stdin"\n  default: "<local>"\n}\n'
                    'access "local" {\n  users: "<local>"\n  newsgroups: "*"\n  access: RPA\n}\n')
        with open(self._path("db", "active"), "w") as f:
            for g in ("control", "control.cancel", "junk"):
                f.write("%s 0000000000 0000000001 n\n" % g)
            for g in self.groups:
                f.write("%s 0000000000 0000000001 y\n" % g)
        with open(self._path("db", "newsgroups"), "w") as f:
            for g in self.groups:
                f.write("%s\tTest group %s\n" % (g, g))
        for name in ("active.times", "history"):
            open(self._path("db", name), "w").close()
        # The copies of the machine's files are owned by root: innd (as "news") must be able to read them all.
        for root, dirs, files in os.walk(self._path("etc")):
            for n in dirs:
                os.chmod(os.path.join(root, n), 0o755)
            for n in files:
                if not os.path.islink(os.path.join(root, n)):
                    os.chmod(os.path.join(root, n), 0o644)
        news = pwd.getpwnam("news")
        for d in ("db", "run", "log", "http", "spool"):
            for root, dirs, files in os.walk(self._path(d)):
                for n in [root] + [os.path.join(root, x) for x in dirs + files]:
                    os.chown(n, news.pw_uid, news.pw_gid)
        subprocess.run(["runuser", "-u", "news", "--", os.path.join(NEWSBIN, "makedbz"), "-i", "-o"],
                       cwd=self._path("db"), env=self.env(), check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    # ---- run -----------------------------------------------------------------------------------------------

    def start(self, timeout=30.0):
        out = open(self._path("log", "innd.stdout"), "wb")
        self.proc = subprocess.Popen([os.path.join(NEWSBIN, "innd"), "-f", "-c", "0"], env=self.env(),
                                     stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    if s.recv(512).startswith(b"200"):
                        return self
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("innd did not come up: " + self.log_text())

    def start_tls_reader(self, cert, key, implicit, users=None, port=None, timeout=30.0):
        """A stand-alone nnrpd on 127.0.0.1 with certificate `cert` (chain, PEM) and key `key`; with `implicit`
        TLS starts at once (-S), else the plain-text greeting offers STARTTLS. `users` maps names to passwords;
        only they may read, and only over TLS; without users every client may read once encrypted (the first
        call for a certificate sets that for every later one with it). Returns the port."""
        port = port or free_port()
        etc = self._path("etc-tls-" + os.path.basename(cert).split(".")[0])  # one copy per certificate
        if not os.path.isdir(etc):
            shutil.copytree(self._path("etc"), etc, symlinks=True)
            news = pwd.getpwnam("news")
            for name, src in (("cert.pem", cert), ("key.pem", key)):
                shutil.copyfile(src, os.path.join(etc, name))
                os.chown(os.path.join(etc, name), news.pw_uid, news.pw_gid)
                os.chmod(os.path.join(etc, name), 0o600)  # nnrpd refuses a key others may read
            with open(os.path.join(etc, "newsusers"), "w") as f:
                for user, password in (users or {}).items():
                    crypted = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                                             capture_output=True, check=True, timeout=30).stdout.strip()
                    f.write("%s:%s\n" % (user, crypted))
            login = ('auth: "ckpasswd -f %s"' % os.path.join(etc, "newsusers")) if users else 'default: "<tls>"'
            with open(os.path.join(etc, "readers.conf"), "w") as f:
                f.write('auth "tls" {\n  hosts: "localhost, 127.0.0.1"\n  require_encryption: true\n  %s\n}\n'
                        'access "tls" {\n  users: "%s"\n  newsgroups: "*"\n  access: RPA\n}\n'
                        % (login, ",".join(users) if users else "<tls>"))
            with open(self.conf) as f:
                lines = [l for l in f.read().splitlines() if l.split(":", 1)[0].strip() not in
                         ("pathetc", "tlscertfile", "tlskeyfile", "tlscapath")]
            lines += ["pathetc: " + etc, "tlscertfile: " + os.path.join(etc, "cert.pem"),
                      "tlskeyfile: " + os.path.join(etc, "key.pem"), "tlscapath: " + etc]
            with open(os.path.join(etc, "inn.conf"), "w") as f:
                f.write("\n".join(lines) + "\n")
        env = dict(os.environ)
        env["INNCONF"] = os.path.join(etc, "inn.conf")
        args = [os.path.join(NEWSBIN, "nnrpd"), "-D", "-f", "-b", "127.0.0.1", "-p", str(port)]
        out = open(self._path("log", "nnrpd-%d.stdout" % port), "wb")
        # Its own session, so that stop() also reaches the processes it forked for connections.
        proc = subprocess.Popen(args + (["-S"] if implicit else []), env=env, stdout=out, stderr=subprocess.STDOUT,
                                user="news", group="news", extra_groups=[], start_new_session=True)
        self.readers.append(proc)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2):
                    return port
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("nnrpd did not come up on port %d: %s" % (port, self.log_text()))

    def log_text(self):
        text = ""
        for name in ("innd.stdout", "news.err", "news.notice"):
            try:
                with open(self._path("log", name), "rb") as f:
                    text += f.read().decode("latin-1")[-3000:]
            except OSError:
                pass
        return text

    def stop(self):
        for proc in self.readers:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(10)
        self.readers = []
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                subprocess.run([os.path.join(NEWSBIN, "ctlinnd"), "-s", "-t", "10", "shutdown", "test done"],
                               env=self.env(), timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except (subprocess.TimeoutExpired, OSError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    def ctlinnd(self, *args):
        return subprocess.run([os.path.join(NEWSBIN, "ctlinnd"), "-s", *args], env=self.env(), timeout=30,
                              capture_output=True, text=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        if self.owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- articles ------------------------------------------------------------------------------------------

    def seed(self, articles, batch=200, timeout=120.0):
        """Feeds (message-id, text) pairs with TAKETHIS, pipelined; returns how many INN accepted (239)."""
        accepted = 0
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            f = s.makefile("rb")
            if not f.readline().startswith(b"200"):
                raise RuntimeError("innd refused the feed")
            s.sendall(b"MODE STREAM\r\n")
            if not f.readline().startswith(b"203"):
                raise RuntimeError("innd refused streaming")
            for i in range(0, len(articles), batch):
                chunk = articles[i:i + batch]
                data = []
                for mid, text in chunk:
                    body = "\r\n".join("." + l if l.startswith(".") else l for l in text.split("\r\n")[:-1])
                    data.append("TAKETHIS %s\r\n%s\r\n.\r\n" % (mid, body))
                s.sendall("".join(data).encode("latin-1"))
                for _ in chunk:
                    line = f.readline()
                    if not line:
                        raise RuntimeError("innd closed the feed")
                    if line.startswith(b"239"):
                        accepted += 1
            s.sendall(b"QUIT\r\n")
        return accepted

    def wait_count(self, group, count, timeout=60.0):
        """Waits until the group's overview holds at least `count` articles (innd stores asynchronously)."""
        deadline = time.monotonic() + timeout
        last = -1
        while time.monotonic() < deadline:
            last = self.group_info(group)[0]
            if last >= count:
                return last
            time.sleep(0.2)
        return last

    def reader_command(self, command, multiline=False, timeout=30.0):
        """One command on a reader (nnrpd) connection: (status line, body lines)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"MODE READER\r\n")
            f.readline()
            s.sendall(command.encode("latin-1") + b"\r\n")
            status = f.readline().decode("latin-1").rstrip("\r\n")
            lines = []
            if multiline and status[:1] == "2":
                for _ in range(10_000_000):
                    line = f.readline()
                    if not line or line in (b".\r\n", b".\n"):
                        break
                    lines.append(line.decode("latin-1").rstrip("\r\n"))
            s.sendall(b"QUIT\r\n")
            return status, lines

    def group_info(self, group):
        """(count, first, last) of the group as a reader sees it."""
        status, _ = self.reader_command("GROUP " + group)
        parts = status.split()
        if not status.startswith("211") or len(parts) < 4:
            return (0, 0, 0)
        return (int(parts[1]), int(parts[2]), int(parts[3]))
