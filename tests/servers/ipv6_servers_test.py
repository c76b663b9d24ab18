"""End to end: the three local servers over IPv6 ("::1") with Python's nntplib, poplib and smtplib, the IPv4
clients of the same listeners, an IPv6 access rule, and "local.ipv6=0" leaving IPv6 clients out."""
import nntplib
import poplib
import smtplib
import socket
import unittest

from tolvane_harness import Tolvane, free_port

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=1\n"
       "local.autostart.pop3=1\nlocal.autostart.smtp=1\nlocal.timeout.quitdelay=0\nlocal.ipv6=%d\n")


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def write_rules(text):
    def setup(main_dir):
        with open(main_dir + "/IPAccess.hst", "w", newline="") as f:
            f.write(text)
    return setup


@unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this machine")
class Ipv6ServersTest(unittest.TestCase):
    def start(self, ipv6=1, rules=None):
        self.ports = [free_port() for _ in range(3)]
        t = Tolvane(INI % (*self.ports, ipv6), setup=write_rules(rules) if rules else None)
        t.start()
        for text in ("Local NNTP-server started.", "Local POP3-server started.", "Local SMTP-server started."):
            self.assertTrue(t.wait_log(text), t.log())
        t.ctl("account", "passwd", "admin", "s3cret")
        return t

    def test_every_server_over_ipv6_and_ipv4(self):
        nntp, pop3, smtp = 0, 1, 2
        with self.start() as t:
            for host in ("::1", "127.0.0.1"):
                with self.subTest(host=host):
                    with nntplib.NNTP(host, self.ports[nntp], user="admin", password="s3cret", timeout=10) as n:
                        self.assertTrue(n.getwelcome().startswith("200 "))
                        self.assertIn("OVER", n.getcapabilities())
                        n.date()
                    p = poplib.POP3(host, self.ports[pop3], timeout=10)
                    p.user("admin")
                    p.pass_("s3cret")
                    self.assertEqual(p.stat()[0], 0)
                    p.quit()
                    with smtplib.SMTP(host, self.ports[smtp], timeout=10) as s:
                        self.assertEqual(s.ehlo()[0], 250)
                        self.assertEqual(s.noop()[0], 250)
            # The log names the IPv6 client by its address.
            self.assertIn("::1", t.log())

    def test_ipv6_rules_decide_for_ipv6_clients(self):
        # "::1" read-only for news: the IPv6 rule comes first; IPv4 loopback keeps read and write.
        rules = "NNTP,RO,::1\r\nALL,RW,127.0.0.1\r\nALL,NA,0.0.0.0,255.255.255.255\r\n"
        with self.start(rules=rules):
            with nntplib.NNTP("::1", self.ports[0], timeout=10) as n:
                self.assertTrue(n.getwelcome().startswith("201 "))
            with nntplib.NNTP("127.0.0.1", self.ports[0], timeout=10) as n:
                self.assertTrue(n.getwelcome().startswith("200 "))
            with smtplib.SMTP("::1", self.ports[2], timeout=10) as s:  # the IPv4 loopback rule covers "::1"
                self.assertEqual(s.noop()[0], 250)

    def test_without_ipv6_only_ipv4_is_served(self):
        with self.start(ipv6=0):
            for port in self.ports:
                with self.assertRaises(OSError):
                    socket.create_connection(("::1", port), timeout=5).close()
            with nntplib.NNTP("127.0.0.1", self.ports[0], timeout=10) as n:
                self.assertTrue(n.getwelcome().startswith("200 "))


if __name__ == "__main__":
    unittest.main()
