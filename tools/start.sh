#!/bin/sh
# Installs only what building and running Tolvane needs, builds only the two programs and starts Tolvane in the
# foreground on a data directory (default ./tolvane-data) whose "Tolvane.ini" uses unprivileged ports: NNTP 1119,
# POP3 1110, SMTP 1025. Writes nothing outside the source tree and the data directory (the test command,
# tools/run-tests.sh, installs and builds everything).
set -eu
cd "$(dirname "$0")/.."
./tools/install-deps.sh --build-only
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target tolvane tolvanectl
DATA=${1:-$PWD/tolvane-data}
mkdir -p "$DATA"
if [ ! -f "$DATA/Tolvane.ini" ]; then
  printf '[Setup]\r\nlocal.port.nntp=1119\r\nlocal.port.pop3=1110\r\nlocal.port.smtp=1025\r\n' > "$DATA/Tolvane.ini"
fi
exec ./build/tolvane --main-dir "$DATA" --log-stderr
