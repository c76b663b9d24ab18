"""Every fixture script in fixtures/ run by "tolvane --run-script": NAME.tsc with its exact standard output
in NAME.out, its exit status in NAME.rc (0 when absent), lines that must appear in standard error in NAME.err
and the parameters in NAME.args (one per line)."""
import os
import subprocess
import tempfile
import unittest

TOLVANE_BIN = os.environ.get("TOLVANE_BIN", "tolvane")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def read(name, default=None):
    path = os.path.join(FIXTURES, name)
    if not os.path.exists(path):
        return default
    with open(path, newline="") as f:
        return f.read()


class RunScriptTest(unittest.TestCase):
    def test_fixtures(self):
        names = sorted(n[:-4] for n in os.listdir(FIXTURES) if n.endswith(".tsc"))
        self.assertGreater(len(names), 5)
        for name in names:
            with self.subTest(script=name), tempfile.TemporaryDirectory() as work:
                args = (read(name + ".args") or "").splitlines()
                proc = subprocess.run([TOLVANE_BIN, "--run-script", os.path.join(FIXTURES, name + ".tsc"), *args],
                                      cwd=work, capture_output=True, text=True, timeout=60)
                self.assertEqual(proc.stdout, read(name + ".out", ""), proc.stderr)
                self.assertEqual(proc.returncode, int(read(name + ".rc", "0")), proc.stderr)
                for line in (read(name + ".err") or "").splitlines():
                    self.assertIn(line, proc.stderr)

    def test_missing_file(self):
        proc = subprocess.run([TOLVANE_BIN, "--run-script", "/nonexistent/x.tsc"], capture_output=True, text=True,
                              timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("Error opening /nonexistent/x.tsc", proc.stderr)


if __name__ == "__main__":
    unittest.main()
