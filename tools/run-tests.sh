#!/bin/sh
# Installs what is needed, checks the folder layers of src/, builds Tolvane twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite in both builds, then runs every
# fuzz target for a few seconds.
set -eu
cd "$(dirname "$0")/.."
./tools/install-deps.sh
python3 tools/check-layers.py
JOBS=$(nproc 2>/dev/null || echo 2)
for variant in normal sanitize; do
  dir=build-test-$variant
  flag=OFF
  [ "$variant" = sanitize ] && flag=ON
  cmake -S . -B "$dir" -DTOLVANE_SANITIZE=$flag -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
done
# Every fuzz target briefly on its seed corpus (clang, its own build directory).
./tools/run-fuzz.sh --seconds 10 --build-jobs "$JOBS"
echo "All tests passed (normal and sanitizer builds, fuzz targets)."
