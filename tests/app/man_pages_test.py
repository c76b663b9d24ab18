"""The manual pages render without warnings, and tolvane.ini(5) lists the keys the program itself knows."""
import os
import re
import subprocess
import tempfile
import unittest

from tolvane_harness import TOLVANE_BIN

MAN_DIR = os.path.join(os.path.dirname(os.path.abspath(TOLVANE_BIN)), "man")


def render(page):
    """The page as man shows it, without overstriking, each run of blanks and line ends as one blank."""
    env = dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8")
    r = subprocess.run(["man", "--warnings=all", "-E", "UTF-8", "-l", os.path.join(MAN_DIR, page)],
                       capture_output=True, text=True, env=env, timeout=60)
    r.stdout = " ".join(re.sub(".\b", "", r.stdout).split()).replace("\u2010 ", "")  # words split at a line end
    return r


class ManPagesTest(unittest.TestCase):
    def test_pages_render(self):
        for page, words in (("tolvane.1", ["--check-config", "--run-script", "SrvPOP3.hst", "LocalUser"]),
                            ("tolvanectl.1", ["Tolvane is not running on DIR", "account passwd"]),
                            ("tolvane.ini.5", ["pull.pipeline", "1 to 64", "local.authreq.esmtp", "log.level"])):
            with self.subTest(page=page):
                r = render(page)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                for word in words:
                    self.assertIn(word, r.stdout)

    def test_every_listed_key_is_known_to_the_configuration_check(self):
        with open(os.path.join(MAN_DIR, "tolvane.ini.5")) as f:
            keys = re.findall(r"^\.TP\n\.B (\S+)\n", f.read(), re.M)
        keys = [k.replace("\\-", "-") for k in keys if "." in k or k[0].isupper()]
        self.assertGreater(len(keys), 60)
        for key in ("local.port.nntp", "history.chunkbits", "local.autostart.smtp", "FQDN"):
            self.assertIn(key, keys)
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "Tolvane.ini"), "w") as f:
                f.write("[Setup]\r\n" + "".join("%s=\r\n" % k for k in keys))
            r = subprocess.run([TOLVANE_BIN, "--check-config", "--main-dir", d], capture_output=True, text=True,
                               timeout=60)
            self.assertNotIn("unknown key", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
