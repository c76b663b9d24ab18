"""End to end: XOVER served by a running tolvane, whose overview lines are kept in memory once made.

Whatever the reader asks, and whenever, the lines are those made from the stored articles: the first XOVER
(made from the articles) and every later one (kept lines) agree with lines built here from the fixture, a
posting joins the overview, and a data file replaced while the group is closed is read anew."""
import fcntl
import nntplib
import os
import struct
import unittest

from nntp_read_test import article, write_group
from tolvane_harness import Tolvane, free_port, wait_for

INI = ("[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=1\n"
       "local.autostart.pop3=0\nlocal.autostart.smtp=0\nlocal.timeout.quitdelay=0\nFQDN=news.tolvane.example\n")
GROUPS = ("ov.same", "ov.post", "ov.swap")


def fixture(tag):
    arts = {}
    for n in range(1, 41):
        extra = "Lines: 2\r\n" if n % 3 == 0 else ""  # the others have their lines counted
        if n % 5 == 0:
            extra += "References: <%d.x@fixture.invalid>\r\n" % (n - 1)
        arts[n] = article(n, "%s subject %02d" % (tag, n), ["body of %d" % n, ".dotted", ""] * (n % 4 + 1), extra)
    arts[7] = article(7, "%s tab\there" % tag, ["x"])
    del arts[11]  # a gap
    return arts


def expected_line(number, text):
    """The overview line of a stored text, built from the text alone."""
    head, _, body = text.partition(b"\r\n\r\n")
    fields = {}
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        fields.setdefault(name.lower(), value.strip())
    lines = fields.get(b"lines") or str(len(body.split(b"\r\n")) - 1 if body else 0).encode()
    cols = [str(number).encode()] + [fields.get(k, b"").replace(b"\t", b" ") for k in
                                     (b"subject", b"from", b"date", b"message-id", b"references")]
    cols += [str(len(text)).encode(), lines, b"Xref: " + fields.get(b"xref", b"")]
    return b"\t".join(cols)


def prepare(main_dir):
    with open(os.path.join(main_dir, "Groups.hst"), "w", newline="") as f:
        f.write("".join(g + "\r\n" for g in GROUPS))
    for g in GROUPS:
        write_group(main_dir, g, fixture(g), "20240101000000")


class NntpOverviewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.t = Tolvane(INI % (cls.port, free_port(), free_port()), setup=prepare)
        cls.t.start()
        if not cls.t.wait_log("Local NNTP-server started."):
            raise RuntimeError("NNTP server did not start: " + cls.t.log())

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        cls.t.__exit__(None, None, None)

    def connect(self):
        return nntplib.NNTP("127.0.0.1", self.port, user="admin", password="any", timeout=20)

    @staticmethod
    def xover(s, rng):
        resp, lines = s._longcmd("XOVER " + rng)
        assert resp.startswith("224"), resp
        return lines

    def group_closed(self, group):
        """True once the server holds the group's data file no longer."""
        with open(self.t.path("Groups", group, "data.dat"), "rb") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            fcntl.flock(f, fcntl.LOCK_UN)
            return True

    def test_first_and_later_overviews_agree_with_the_articles(self):
        arts = fixture("ov.same")
        want = [expected_line(n, arts[n]) for n in sorted(arts)]
        for _ in range(2):  # a second connection is served from what the first one made
            with self.connect() as s:
                s.group("ov.same")
                self.assertEqual(self.xover(s, "1-40"), want)
                self.assertEqual(self.xover(s, "1-40"), want)
                self.assertEqual(self.xover(s, "10-13"), want[9:12])
                self.assertEqual(self.xover(s, "38-"), want[-3:])
                self.assertEqual(self.xover(s, "11"), [])
                self.assertEqual(self.xover(s, "50-60"), [])

    def test_a_posting_joins_the_overview(self):
        arts = fixture("ov.post")
        want = [expected_line(n, arts[n]) for n in sorted(arts)]
        with self.connect() as s:
            s.group("ov.post")
            self.assertEqual(self.xover(s, "1-"), want)
            s.post(b"From: P <p@x.invalid>\r\nNewsgroups: ov.post\r\nSubject: posted here\r\n"
                   b"Message-ID: <posted.1@x.invalid>\r\n\r\none\r\ntwo\r\n")
            s.group("ov.post")
            lines = self.xover(s, "1-")
            self.assertEqual(lines[:-1], want)
            cols = lines[-1].split(b"\t")
            self.assertEqual((cols[0], cols[1], cols[4], cols[7]), (b"41", b"posted here", b"<posted.1@x.invalid>", b"2"))
            self.assertEqual(self.xover(s, "1-"), lines)

    def test_a_data_file_replaced_while_the_group_is_closed_is_read_anew(self):
        arts = fixture("ov.swap")
        with self.connect() as s:
            s.group("ov.swap")
            self.assertEqual(self.xover(s, "1-")[1], expected_line(2, arts[2]))
        self.assertTrue(wait_for(lambda: self.group_closed("ov.swap")))
        # Another program puts a new data file in place: article 2 has another subject of the same length, so
        # every record keeps its number and its offset.
        path = self.t.path("Groups", "ov.swap", "data.dat")
        with open(path, "rb") as f:
            data = f.read()
        old, new = b"ov.swap subject 02", b"OV.SWAP SUBJECT 02"
        self.assertEqual(data.count(old), 1)
        with open(path + ".tmp", "wb") as f:
            f.write(data.replace(old, new))
        os.replace(path + ".tmp", path)
        arts[2] = arts[2].replace(old, new)
        with self.connect() as s:
            s.group("ov.swap")
            self.assertEqual(self.xover(s, "1-"), [expected_line(n, arts[n]) for n in sorted(arts)])


if __name__ == "__main__":
    unittest.main()
