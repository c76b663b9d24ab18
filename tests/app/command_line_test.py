"""End to end: the command line of tolvane without a daemon: usage, option order, the configuration check."""
import os
import subprocess
import tempfile
import unittest

from tolvane_harness import TOLVANE_BIN


def run(*args):
    return subprocess.run([TOLVANE_BIN, *args], capture_output=True, text=True, timeout=60)


class CommandLineTest(unittest.TestCase):
    def test_usage_for_unknown_words(self):
        for words in (["-h"], ["--bogus"], ["/w", "-x", "job.tsc"]):
            with self.subTest(words=words):
                r = run(*words)
                self.assertEqual(r.returncode, 2)
                self.assertIn("tolvane [ [/w] scriptname.tsc", r.stderr)
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--check-config", r.stdout)

    def test_run_script_after_main_dir(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "hello.tsc")  # the directories are made below d
            with open(script, "w") as f:
                f.write('#!ts2\nprint("hello ", paramstr(1))\n')
            r = run("--main-dir", d, "--run-script", script, "world")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("hello world", r.stdout)

    def test_check_and_print_config(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "Tolvane.ini"), "w") as f:
                f.write("[Setup]\r\npull.pipeline=16\r\nlocal.authreq.esmtp=yes\r\nlocal.port.nntp=119\r\n"
                        "accounts.keyphrase=very secret\r\n")
            r = run("--check-config", "--main-dir", d)
            self.assertEqual((r.returncode, r.stdout.count("\n")), (0, 1), r.stdout)
            r = run("--main-dir", d, "--print-config")
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, "pull.pipeline=16\nlocal.authreq.esmtp=1\naccounts.keyphrase=(set, not shown)\n")
            with open(os.path.join(d, "Tolvane.ini"), "a") as f:
                f.write("pull.pipelin=4\r\n")
            with open(os.path.join(d, "Pulls.hst"), "w") as f:
                f.write("de.test,127.0.0.1\r\n")
            r = run("--check-config", "--main-dir", d)
            self.assertEqual(r.returncode, 1)
            self.assertIn("[Setup] pull.pipelin=4: unknown key", r.stdout)
            self.assertIn("server 127.0.0.1 is not in Server.hst", r.stdout)
            self.assertEqual(sorted(os.listdir(d)), ["Pulls.hst", "Tolvane.ini"])  # nothing created
        self.assertEqual(run("--check-config", "--main-dir", "/nonexistent/tolvane").returncode, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
