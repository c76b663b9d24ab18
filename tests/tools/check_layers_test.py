"""tools/check-layers.py on a small tree: includes upwards and system headers outside platform/ are refused."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-layers.py"
CMAKE = "# Folder layers of src/, lowest first.\n#   platform  the system\n#   core      the core\n#   app       the wiring\n"


def check(files):
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        (root / "CMakeLists.txt").write_text(CMAKE)
        for name, text in files.items():
            (root / "src" / name).parent.mkdir(parents=True, exist_ok=True)
            (root / "src" / name).write_text(text)
        r = subprocess.run([sys.executable, str(SCRIPT), d], capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ({"platform/P.cpp": "#include <unistd.h>\n#include <sys/stat.h>\n", "core/C.cpp": '#include "platform/P.h"\n',
              "app/A.cpp": '#include "core/C.h"\n#include <vector>\n#include <cstdio>\n', "main.cpp": '#include "app/A.h"\n'},
             0, []),
            ({"core/IniFile.cpp": "#include <sys/stat.h>\n"}, 1, ["src/core/IniFile.cpp: #include <sys/stat.h>"]),
            ({"app/App.cpp": "#  include <poll.h>\n#include <signal.h>\n"}, 1,
             ["src/app/App.cpp: #include <poll.h>", "src/app/App.cpp: #include <signal.h>"]),
            ({"core/C.cpp": '#include "app/A.h"\n'}, 1, ["'app' is above 'core'"]),
            ({"store/S.cpp": "\n"}, 1, ["folder 'store' is not in the layer list"]),
        ]
        for files, rc, wanted in cases:
            with self.subTest(files=sorted(files)):
                got_rc, out = check(files)
                self.assertEqual(got_rc, rc, out)
                for w in wanted:
                    self.assertIn(w, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
