#!/usr/bin/env python3
"""Checks that no folder of src/ includes a folder above it.

The layer order is the comment block at the top of the top-level CMakeLists.txt: the lines
"#   <folder>  <what it holds>" after "# Folder layers of src/", lowest first. A file in src/<folder>/ may
include "<other>/..." only when <other> is its own folder or one listed before it; the programs (src/*.cpp)
may include every folder. An include of a folder that is not in the list fails too. Includes without a folder
("Version.h", the generated header) are not checked. Only src/platform/ may include the operating system's
headers (<unistd.h>, <sys/...>, <poll.h>, ...): every other folder reaches the system through it.

Usage: check-layers.py [source root]   (default: the repository this script belongs to)
Exit status 0 when every include keeps the order, 1 with one line per offending include otherwise.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.MULTILINE)
# Headers of the operating system (POSIX and Linux), as opposed to the C and C++ standard libraries.
SYSTEM_INCLUDE = re.compile(
    r'^\s*#\s*include\s+<((?:sys|netinet|arpa|net|linux|asm)/[^>]*|(?:unistd|poll|signal|fcntl|termios|pthread|'
    r'dirent|netdb|spawn|dlfcn|pwd|grp|syslog|sched|errno|ifaddrs|semaphore|utime|wait|strings)\.h|csignal)>',
    re.MULTILINE)
LAYER_LINE = re.compile(r"^#   ([a-z][a-z0-9_]*)\s{2,}\S")


def read_layers(cmake_file):
    layers = []
    in_block = False
    for line in cmake_file.read_text(encoding="utf-8").splitlines():
        if line.startswith("# Folder layers of src/"):
            in_block = True
            continue
        if not in_block:
            continue
        if not line.startswith("#"):
            break
        match = LAYER_LINE.match(line)
        if match:
            layers.append(match.group(1))
    return layers


def check(root):
    layers = read_layers(root / "CMakeLists.txt")
    if not layers:
        return ["CMakeLists.txt: no folder layer list found"]
    rank = {name: i for i, name in enumerate(layers)}
    top = len(layers)
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) == 1:
            own, own_rank = "(program)", top
        else:
            own = rel.parts[0]
            if own not in rank:
                problems.append(f"src/{rel}: folder '{own}' is not in the layer list")
                continue
            own_rank = rank[own]
        text = path.read_text(encoding="utf-8", errors="replace")
        if own != "platform":
            for match in SYSTEM_INCLUDE.finditer(text):
                problems.append(f"src/{rel}: #include <{match.group(1)}>: only platform/ calls the operating system")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            line = f'#include "{match.group(0).split(chr(34))[1]}"'
            if target not in rank:
                problems.append(f"src/{rel}: {line}: folder '{target}' is not in the layer list")
            elif rank[target] > own_rank:
                problems.append(f"src/{rel}: {line}: '{target}' is above '{own}'")
    return problems


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("Folder layers kept.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
