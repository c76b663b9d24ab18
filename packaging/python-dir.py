"""Prints the directory, relative to the install prefix given as the argument, from which the system's python3
imports modules installed under that prefix: Debian's lib/python3/dist-packages for /usr,
lib/python3.X/dist-packages for /usr/local; for a prefix the interpreter does not search, the usual
lib/python3.X/site-packages (to be put on PYTHONPATH)."""
import os
import sys

prefix = os.path.normpath(sys.argv[1])
version = "%d.%d" % sys.version_info[:2]
for rel in ("lib/python3/dist-packages", "lib/python%s/dist-packages" % version,
            "lib/python%s/site-packages" % version):
    if os.path.join(prefix, rel) in sys.path:
        break
else:
    rel = "lib/python%s/site-packages" % version
print(rel)
