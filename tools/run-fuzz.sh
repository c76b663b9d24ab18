#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each one on a copy of its seed corpus (tests/fuzz/corpus/NAME), so the tree stays as it is.
#   tools/run-fuzz.sh [--seconds N | --runs N] [--jobs N] [--build-jobs N] [NAME ...]
# Each target runs N seconds (default 10) or N inputs (with both: whichever comes first); at most --jobs targets at once (default 4). Fails when a
# target finds a fault; the input that shows it is kept in build-fuzz/artifacts/ and the target's output in
# build-fuzz/logs/. Prints one line a target: inputs run, seconds, result.
set -eu
cd "$(dirname "$0")/.."
seconds=""
runs=""
jobs=4
build_jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="-max_total_time=$2"; shift 2 ;;
    --runs) runs="-runs=$2"; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-jobs) build_jobs=$2; shift 2 ;;
    *) break ;;
  esac
done
[ -z "$seconds$runs" ] && seconds="-max_total_time=10"
limit="$seconds $runs"
dir="$(pwd)/build-fuzz"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVANE_FUZZ=ON -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$build_jobs" >/dev/null
names="$*"
[ -z "$names" ] && names=$(ls tests/fuzz/corpus)
mkdir -p "$dir/artifacts" "$dir/logs"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One target: the corpus copy grows in $work; the last status line gives the inputs run.
for name in $names; do echo "$name"; done | xargs -P "$jobs" -I NAME sh -c '
  name=NAME; mkdir -p "$TMPDIR/NAME"; cp "$0/../tests/fuzz/corpus/NAME/"* "$TMPDIR/NAME/"
  start=$(date +%s)
  if "$0/fuzz/fuzz_NAME" '"$limit"' -max_len=4096 -timeout=60 -print_final_stats=1 \
       -artifact_prefix="$0/artifacts/NAME-" "$TMPDIR/NAME" >"$0/logs/NAME.log" 2>&1; then result=clean
  else result=FAULT; fi
  runs=$(sed -n "s/^stat::number_of_executed_units: *//p" "$0/logs/NAME.log")
  echo "fuzz_NAME: ${runs:-?} inputs in $(( $(date +%s) - start )) s: $result"
  [ "$result" = clean ]' "$dir"
