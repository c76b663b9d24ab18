"""The operations side of an installation: both systemd units pass `systemd-analyze verify`; `cmake --install`
puts the programs, the Python module, the units and the documentation under the prefix; the Debian package of
`cpack -G DEB` installs into a scratch root with dpkg (its scripts create the user "tolvane" and
/var/lib/tolvane at 0700), runs there, and a removal keeps the data while a purge leaves nothing behind."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOLVANE_BIN = os.environ.get("TOLVANE_BIN", "tolvane")
BUILD = os.path.dirname(os.path.abspath(TOLVANE_BIN))
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
UNITS = {"system": "tolvane.service.in", "user": "tolvane-user.service.in"}


def run(*args, env=None, timeout=600):
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=timeout)


class Scratch(unittest.TestCase):
    def scratch(self, prefix):
        d = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, d, True)
        return d


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed (Debian: systemd)")
class UnitsVerify(Scratch):
    def test_both_units_verify(self):
        for kind, name in UNITS.items():
            d = self.scratch("tolvane-unit-")
            with open(os.path.join(SOURCE, "packaging", "systemd", name)) as f:
                text = f.read().replace("@BINDIR@", BUILD)
            unit = os.path.join(d, "tolvane.service")
            with open(unit, "w") as f:
                f.write(text)
            runtime = os.path.join(d, "runtime")
            os.mkdir(runtime, 0o700)
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
            # The manual pages are checked by their own test; here only the unit itself.
            args = ["systemd-analyze"] + (["--user"] if kind == "user" else []) + ["verify", "--man=no", unit]
            r = run(*args, env=env)
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), kind)
            if kind == "system":
                for line in ("User=tolvane", "AmbientCapabilities=CAP_NET_BIND_SERVICE", "ProtectSystem=strict",
                             "ReadWritePaths=/var/lib/tolvane", "ExecReload=/bin/kill -HUP $MAINPID"):
                    self.assertIn(line + "\n", text)


class InstallTree(Scratch):
    def test_cmake_install_puts_everything_under_the_prefix(self):
        prefix = self.scratch("tolvane-prefix-")
        r = run("cmake", "--install", BUILD, "--prefix", prefix)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rel = run("/usr/bin/python3", os.path.join(SOURCE, "packaging", "python-dir.py"), prefix).stdout.strip()
        for path in ("bin/tolvane", "bin/tolvanectl", "lib/systemd/system/tolvane.service",
                     "lib/systemd/user/tolvane.service", "share/doc/tolvane/README.md",
                     os.path.join(rel, "tolvane_control.py")):
            self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
        with open(os.path.join(prefix, "lib/systemd/system/tolvane.service")) as f:
            self.assertIn("ExecStart=%s/bin/tolvane --main-dir /var/lib/tolvane" % prefix, f.read())
        r = run(os.path.join(prefix, "bin", "tolvane"), "--version")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_python_module_directory_is_searched_for_the_system_prefixes(self):
        for prefix in ("/usr", "/usr/local"):
            rel = run("/usr/bin/python3", os.path.join(SOURCE, "packaging", "python-dir.py"), prefix).stdout.strip()
            path = run("/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))").stdout.split("\n")
            self.assertIn(os.path.join(prefix, rel), path, prefix)


def dpkg_missing():
    for tool in ("cpack", "dpkg", "dpkg-deb", "useradd"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    if os.geteuid() != 0:
        return "installing into a scratch root with dpkg needs root"
    return ""


@unittest.skipIf(dpkg_missing(), dpkg_missing())
class DebianPackage(Scratch):
    def dpkg(self, root, *args):
        r = run("dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--log=/dev/null", *args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_install_run_remove_purge(self):
        out = self.scratch("tolvane-deb-")
        r = run("cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])

        root = self.scratch("tolvane-root-")
        os.makedirs(os.path.join(root, "etc"))
        for d in ("info", "updates"):
            os.makedirs(os.path.join(root, "var", "lib", "dpkg", d))
        for name, text in (("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"), ("etc/group", "root:x:0:\n"),
                           ("etc/shadow", "root:*:19000:0:99999:7:::\n"), ("etc/gshadow", "root:*::\n"),
                           ("var/lib/dpkg/status", ""), ("var/lib/dpkg/available", "")):
            with open(os.path.join(root, name), "w") as f:
                f.write(text)

        def user():
            with open(os.path.join(root, "etc", "passwd")) as f:
                return [l.split(":") for l in f if l.startswith("tolvane:")]

        self.dpkg(root, "-i", deb)
        entry = user()
        self.assertEqual(len(entry), 1)
        self.assertEqual((entry[0][5], entry[0][6].strip()), ("/var/lib/tolvane", "/usr/sbin/nologin"))
        data = os.path.join(root, "var", "lib", "tolvane")
        st = os.stat(data)
        self.assertEqual((st.st_mode & 0o777, st.st_uid), (0o700, int(entry[0][2])))
        backups = os.path.join(root, "var", "backups", "tolvane")
        self.assertEqual(os.stat(backups).st_uid, int(entry[0][2]))
        for path in ("usr/bin/tolvane", "usr/bin/tolvanectl", "usr/lib/systemd/system/tolvane.service",
                     "usr/lib/systemd/user/tolvane.service", "usr/lib/python3/dist-packages/tolvane_control.py",
                     "usr/share/man/man1/tolvane.1", "usr/share/man/man1/tolvanectl.1",
                     "usr/share/man/man5/tolvane.ini.5", "usr/share/doc/tolvane/README.md"):
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        with open(os.path.join(root, "usr/lib/systemd/system/tolvane.service")) as f:
            self.assertIn("ExecStart=/usr/bin/tolvane --main-dir /var/lib/tolvane", f.read())
        r = run(os.path.join(root, "usr", "bin", "tolvane"), "--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The module is importable where the package put it.
        r = run(sys.executable, "-c", "import tolvane_control",
                env=dict(os.environ, PYTHONPATH=os.path.join(root, "usr/lib/python3/dist-packages")))
        self.assertEqual(r.returncode, 0, r.stderr)

        self.dpkg(root, "-r", "tolvane")
        self.assertFalse(os.path.exists(os.path.join(root, "usr", "bin", "tolvane")))
        self.assertTrue(os.path.isdir(data))  # a removal keeps the data and the user
        self.assertEqual(len(user()), 1)

        self.dpkg(root, "-P", "tolvane")
        self.assertFalse(os.path.exists(data))
        self.assertFalse(os.path.exists(backups))
        self.assertEqual(user(), [])
        with open(os.path.join(root, "etc", "group")) as f:
            self.assertNotIn("tolvane:", f.read())
        left = [os.path.join(d, n) for d, _, files in os.walk(root) for n in files
                if not d.startswith(os.path.join(root, "var", "lib", "dpkg")) and not d.startswith(
                    os.path.join(root, "etc"))]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
