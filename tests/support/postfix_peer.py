"""A private Postfix smtpd (Debian package postfix) as the upstream SMTP server of tests: its own main.cf,
master.cf and queue in a temporary directory, nothing of /etc/postfix read or changed. It listens on two free
loopback ports, "port" (submission: STARTTLS required before MAIL, AUTH offered only over TLS) and "tls_port"
(SMTPS, TLS from the first byte). AUTH PLAIN is checked by a private Dovecot (dovecot_peer) through its SASL
socket, and every mail accepted is handed at once to a private smtp-sink (smtpd_proxy_filter), which keeps it
as a file: mails() returns them.

The master must be started as root; available() tells whether this machine can run it, and tests skip with
its reason otherwise. Every wait is bounded; stop() ends what start() began, by PID.
"""
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import dovecot_peer
from tolvane_harness import free_port

MASTER = "/usr/lib/postfix/sbin/master"
POSTFIX = "/usr/sbin/postfix"
SINK = "/usr/sbin/smtp-sink"


def available():
    """(True, "") when a private Postfix can run here, else (False, the reason)."""
    for path in (MASTER, POSTFIX, SINK):
        if not os.path.exists(path):
            return False, "postfix is not installed (%s missing)" % path
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        return False, "the user 'postfix' does not exist"
    if os.geteuid() != 0:
        return False, "a private postfix must be started as root"
    return dovecot_peer.available()


MAIN_CF = """compatibility_level = 3.6
config_directory = %(dir)s/etc
queue_directory = %(dir)s/queue
data_directory = %(dir)s/data
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = mx.upstream.invalid
mydomain = upstream.invalid
mydestination =
mynetworks =
relay_domains =
alias_maps =
alias_database =
maillog_file = /dev/stdout
smtpd_tls_cert_file = %(cert)s
smtpd_tls_key_file = %(key)s
smtpd_tls_security_level = encrypt
smtpd_tls_auth_only = yes
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = private/auth
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions =
smtpd_proxy_filter = 127.0.0.1:%(sink)d
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
"""

MASTER_CF = """127.0.0.1:%(port)d inet n - n - - smtpd
127.0.0.1:%(tls_port)d inet n - n - - smtpd -o smtpd_tls_wrappermode=yes
tlsmgr unix - - n 1000? 1 tlsmgr
rewrite unix - - n - - trivial-rewrite
anvil unix - - n - 1 anvil
proxymap unix - - n - - proxymap
postlog unix-dgram n - n - 1 postlogd
"""


class PostfixSmtpd:
    """One private Postfix with its Dovecot and smtp-sink. Use as a context manager; start() runs them."""

    def __init__(self, cert, key):
        self.dir = tempfile.mkdtemp(prefix="tolvane-postfix-")
        os.chmod(self.dir, 0o755)
        self.port, self.tls_port, self.sink_port = free_port(), free_port(), free_port()
        self.queue = os.path.join(self.dir, "queue")
        self.dovecot = dovecot_peer.Dovecot(auth_socket=os.path.join(self.queue, "private", "auth"))
        self.user, self.password = self.dovecot.user, self.dovecot.password
        self.master = self.sink = None
        postfix = pwd.getpwnam("postfix")
        for sub in ("etc", "queue/private", "queue/public", "queue/pid", "data", "mail"):
            os.makedirs(os.path.join(self.dir, sub))
        for sub in ("queue/private", "queue/public", "data"):
            os.chown(os.path.join(self.dir, sub), postfix.pw_uid, postfix.pw_gid)
        values = {"dir": self.dir, "cert": cert, "key": key, "sink": self.sink_port, "port": self.port,
                  "tls_port": self.tls_port}
        with open(os.path.join(self.dir, "etc", "main.cf"), "w") as f:
            f.write(MAIN_CF % values)
        with open(os.path.join(self.dir, "etc", "master.cf"), "w") as f:
            f.write(MASTER_CF % values)

    def start(self, timeout=30.0):
        etc = os.path.join(self.dir, "etc")
        # Creates the queue's missing parts and checks the private configuration (warnings only).
        subprocess.run([POSTFIX, "-c", etc, "check"], timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.sink = subprocess.Popen([SINK, "-u", "root", "-d", os.path.join(self.dir, "mail", "%M."),
                                      "127.0.0.1:%d" % self.sink_port, "10"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.dovecot.start()
        # -s: the log (maillog_file = /dev/stdout) goes to postfix.log; the master stays in the foreground.
        self.master = subprocess.Popen([MASTER, "-c", etc, "-s"], stdin=subprocess.DEVNULL,
                                       stdout=open(os.path.join(self.dir, "postfix.log"), "wb"),
                                       stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.master.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    s.settimeout(5)
                    if s.recv(512).startswith(b"220"):
                        return self
            except OSError:
                pass
            time.sleep(0.1)
        text = self.log()
        self.stop()
        raise RuntimeError("postfix did not start: " + text)

    def log(self):
        try:
            with open(os.path.join(self.dir, "postfix.log"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def mails(self):
        """The mails the sink received, in arrival order."""
        paths = sorted(glob.glob(os.path.join(self.dir, "mail", "*")), key=os.path.getmtime)
        return [open(p, "rb").read().decode("latin-1") for p in paths]

    def stop(self):
        for proc in (self.master, self.sink):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)  # the master ends the daemons it started
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        self.master = self.sink = None
        self.dovecot.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.dovecot.__exit__(None, None, None)
        shutil.rmtree(self.dir, ignore_errors=True)
