"""The Python control module without a running Tolvane: finding MainDir, the method table, argument checks."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "automation"))
import tolvane_control  # noqa: E402


class ControlModuleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-module-")
        self.saved = {k: os.environ.get(k) for k in ("TOLVANE_HOME", "XDG_DATA_HOME")}

    def tearDown(self):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_main_dir_as_tolvane_finds_it(self):
        os.environ.pop("TOLVANE_HOME", None)
        os.environ["XDG_DATA_HOME"] = self.dir
        self.assertEqual(tolvane_control.default_main_dir(), os.path.join(self.dir, "tolvane"))
        os.environ["TOLVANE_HOME"] = self.dir
        self.assertEqual(tolvane_control.default_main_dir(), self.dir)
        # "Main" of section "Directories" moves it: relative to the first directory, or absolute.
        with open(os.path.join(self.dir, "Tolvane.ini"), "wb") as f:
            f.write(b"[Setup]\r\nMain=wrong\r\n[directories]\r\n MAIN = data \r\n")
        self.assertEqual(tolvane_control.default_main_dir(), os.path.join(self.dir, "data"))
        self.assertEqual(tolvane_control.default_main_dir(os.path.join(self.dir, "none")),
                         os.path.join(self.dir, "none"))
        with open(os.path.join(self.dir, "Tolvane.ini"), "wb") as f:
            f.write(b"[Directories]\r\nMain=/srv/news\r\n")
        self.assertEqual(tolvane_control.default_main_dir(), "/srv/news")

    def test_method_table_in_the_interface_order(self):
        names = [n for n, _ in tolvane_control.METHODS]
        self.assertEqual(len(names), len(set(names)))
        interface = names[:57]
        self.assertEqual((interface[0], interface[11], interface[33], interface[56]),
                         ("ControlGetInfo", "ControlGetVersion", "ControlMessage", "ControlRunPurgeGroup"))
        for name, params in tolvane_control.METHODS:
            self.assertTrue(callable(getattr(tolvane_control.TolvaneControl, name)), name)
            optional = [p.startswith("*") for p in params]
            self.assertEqual(optional, sorted(optional), name)  # only trailing parameters may be left out
        with self.assertRaises(TypeError):
            tolvane_control.TolvaneControl.NewsJobsPost(None)  # Servername is required

    def test_no_server_is_a_clear_error(self):
        with self.assertRaises(tolvane_control.TolvaneError) as e:
            tolvane_control.connect(self.dir, timeout=5)
        self.assertEqual(e.exception.code, -1)
        self.assertIn("tolvane.sock", e.exception.message)
        self.assertEqual(tolvane_control.text_bytes("caf\u00e9"), b"caf\xe9")


if __name__ == "__main__":
    unittest.main(verbosity=2)
