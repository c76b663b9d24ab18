"""A private Dovecot POP3 server (Debian packages dovecot-core, dovecot-pop3d) on a free loopback port, as the
remote mailbox of tests and benchmarks: its own configuration, passwd-file user and maildir in a temporary
directory; nothing of /etc/dovecot is read. The user's mail belongs to "nobody" (Dovecot refuses root for
mail). USER/PASS and APOP are offered, so the greeting carries an APOP timestamp.

available() tells whether this machine can run it, and tests skip with its reason otherwise. Every wait is
bounded; stop() ends dovecot by its PID.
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

DOVECOT = "/usr/sbin/dovecot"
POP3_BIN = "/usr/lib/dovecot/pop3"


def available():
    """(True, "") when a private Dovecot can run here, else (False, the reason)."""
    if not os.path.exists(DOVECOT):
        return False, "dovecot-core is not installed (%s missing)" % DOVECOT
    if not os.path.exists(POP3_BIN):
        return False, "dovecot-pop3d is not installed (%s missing)" % POP3_BIN
    if os.geteuid() != 0:
        return False, "a private dovecot must be started as root"
    for user in ("nobody", "dovecot", "dovenull"):
        try:
            pwd.getpwnam(user)
        except KeyError:
            return False, "the user '%s' does not exist" % user
    return True, ""


def make_mail(n, subject=None, size=400, sender="sender@example.com", to="user@example.com", mid=True,
              extra_headers=()):
    """A mail text (CR LF line ends) of about `size` bytes."""
    lines = ["From: " + sender, "To: " + to, "Subject: " + (subject or "mail %d" % n),
             "Date: Mon, 21 Dec 2026 10:00:%02d +0000" % (n % 60)]
    if mid:
        lines.append("Message-ID: <mail%d.%d@peer.example.com>" % (n, size))
    lines.extend(extra_headers)
    lines.append("")
    text = "\r\n".join(lines) + "\r\n"
    filler = "Line %d of the body of mail %d, with some words to fill it.\r\n"
    i = 0
    while len(text) < size:
        text += filler % (i, n)
        i += 1
    return text.encode("latin-1")


class Dovecot:
    """One private dovecot. Use as a context manager."""

    def __init__(self, user="remote", password="remote-pw", tls=None, auth_socket=None):
        """tls: (certificate file, key file) to offer STLS on port and implicit TLS on tls_port. auth_socket: a
        path where Dovecot's SASL service listens for Postfix (user "postfix" may connect)."""
        self.dir = tempfile.mkdtemp(prefix="tolvane-dovecot-")
        os.chmod(self.dir, 0o755)
        self.user, self.password = user, password
        self.port = free_port()
        self.proc = None
        nobody = pwd.getpwnam("nobody")
        self.uid, self.gid = nobody.pw_uid, nobody.pw_gid
        self.home = os.path.join(self.dir, "home", user)
        self.maildir = os.path.join(self.home, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))
        for sub in ("run", "state", "log"):
            os.makedirs(os.path.join(self.dir, sub))
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s:%d:%d::%s\n" % (user, password, self.uid, self.gid, self.home))
        self._chown()
        self.conf = os.path.join(self.dir, "dovecot.conf")
        with open(self.conf, "w") as f:
            self.tls_port = free_port() if tls else 0
            conf = CONF % {"dir": self.dir, "port": self.port}
            if tls:
                conf = conf.replace("ssl = no\n", "ssl = yes\nssl_cert = <%s\nssl_key = <%s\n" % tls)
                conf = conf.replace("  inet_listener pop3s {\n    port = 0\n",
                                    "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = %d\n" % self.tls_port)
            if auth_socket:
                conf += AUTH_LISTENER % auth_socket
            f.write(conf)
        self.seq = 0

    def _chown(self):
        for root, dirs, files in os.walk(os.path.join(self.dir, "home")):
            os.chown(root, self.uid, self.gid)
            for name in files:
                os.chown(os.path.join(root, name), self.uid, self.gid)

    def seed(self, mails):
        """Adds mail texts (bytes) to the maildir's new/ in order."""
        for text in mails:
            self.seq += 1
            name = "%d.M%dP%d.peer,S=%d" % (1700000000 + self.seq, self.seq, os.getpid(), len(text))
            path = os.path.join(self.maildir, "new", name)
            with open(path, "wb") as f:
                f.write(text)
            os.utime(path, (1700000000 + self.seq, 1700000000 + self.seq))
        self._chown()

    def mail_count(self):
        return sum(len([n for n in os.listdir(os.path.join(self.maildir, d)) if not n.startswith(".")])
                   for d in ("cur", "new"))

    def start(self):
        self.proc = subprocess.Popen([DOVECOT, "-F", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "log", "stderr"), "wb"))
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.settimeout(5)
                    if s.recv(512).startswith(b"+OK"):
                        return self
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("dovecot did not start: " + self.log())

    def log(self):
        out = ""
        for name in ("dovecot.log", "stderr"):
            try:
                with open(os.path.join(self.dir, "log", name), errors="replace") as f:
                    out += f.read()
            except FileNotFoundError:
                pass
        return out

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


AUTH_LISTENER = """service auth {
  unix_listener %s {
    mode = 0660
    user = postfix
    group = postfix
  }
}
"""

CONF = """
instance_name = tolvane-test-%(port)d
base_dir = %(dir)s/run
state_dir = %(dir)s/state
protocols = pop3
listen = 127.0.0.1
log_path = %(dir)s/log/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain apop
first_valid_uid = 1
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = %(dir)s/passwd
}
userdb {
  driver = passwd-file
  args = %(dir)s/passwd
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = %(port)d
  }
  inet_listener pop3s {
    port = 0
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
service submission-login {
  inet_listener submission {
    port = 0
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0600
  }
}
service stats {
  unix_listener stats-reader {
    mode = 0600
  }
  unix_listener stats-writer {
    mode = 0600
  }
}
protocol pop3 {
  pop3_uidl_format = %%08Xu%%08Xv
}
"""
