#!/bin/bash
# One run of the SMTP benchmark against Tolvane and Postfix (the peer of ../shared/bench-peers), same client:
# 2,000 mails of 4 KB over one connection, over a new connection each, and with 10 parallel sessions; then the
# peers' own load generator (smtp-source) against both. Ends with the medians of the rounds side by side.
#   [COUNT=2000] [SIZE=4096] [SMTP_SOURCE=0] bench/smtp_vs_postfix.sh BUILD_DIR [PEERS_DIR] [ROUNDS]
# Tolvane delivers to a local mailbox (every mail synced before "250 OK"), Postfix queues durably and discards.
# Everything lives in a temporary directory; both servers are stopped at the end. Both servers sync before they
# answer, so the figures follow the disk's flush latency: on a shared machine run it while the disk is quiet
# (/proc/pressure/io), and not straight after a previous run, whose removed files slow the next one's creations.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
PEERS=${2:-/work/shared/bench-peers}
ROUNDS=${3:-3}
COUNT=${COUNT:-2000}
SIZE=${SIZE:-4096}
W=$(mktemp -d /tmp/tolvane-smtp-bench.XXXXXX)
chmod 755 "$W"
# On ext4 without a journal, creating a file scans past the inodes deleted in the last minutes of its block group;
# Postfix deletes every mail it has discarded. The "T" flag makes the allocator put each server's directory into
# a block group of its own, so neither pays for the other's deletions.
chattr +T "$W" 2>/dev/null || true
TV_PORT=${TV_PORT:-31025}
PF_PORT=${PF_PORT:-31026}
TV_PID=""
cleanup() {
  [ -n "$TV_PID" ] && kill "$TV_PID" 2>/dev/null && wait "$TV_PID" 2>/dev/null || true
  SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" stop "$W/pf" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT

"$BUILD/bench/bench_smtp" --prepare "$W/tv" --port "$TV_PORT" >/dev/null
"$BUILD/tolvane" --main-dir "$W/tv" >"$W/tv.out" 2>&1 &
TV_PID=$!
SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" setup "$W/pf" >/dev/null
SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" start "$W/pf" >/dev/null
sleep 2
# Prints the benchmark's lines and keeps "SERVER MODE RATE" rows for the summary.
bench() {
  local server=$1
  shift
  "$BUILD/bench/bench_smtp" "$@" --count "$COUNT" --size "$SIZE" | grep -v '^greeting' | tee "$W/last.txt"
  awk -v s="$server" '/mails\/s/ { m = $1 == "one" ? "one" : $1 == "new" ? "new" : "parallel";
                                   print s, m, $(NF-1) }' "$W/last.txt" >>"$W/rates.txt"
}
# Each mode is measured on both servers one right after the other, so both meet the same load of a shared machine.
for round in $(seq "$ROUNDS"); do
  for mode in one new parallel; do
    # A fresh mailbox each time: moved aside, not deleted, so no mass deletion competes with the syncs.
    [ -d "$W/tv/Mails/admin" ] && mv "$W/tv/Mails/admin" "$W/tv/Mails/old-$round-$mode"
    echo "== round $round, $mode: Tolvane (local delivery), then Postfix"
    bench tolvane "127.0.0.1:$TV_PORT" --to admin --modes "$mode"
    bench postfix "127.0.0.1:$PF_PORT" --to bench@bench.invalid --modes "$mode"
    SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" wait-empty "$W/pf" 120 >/dev/null || true
  done
done
echo "== medians of $ROUNDS rounds (mails/s)"
python3 - "$W/rates.txt" <<'PY'
import statistics, sys
rates = {}
for line in open(sys.argv[1]):
    server, mode, rate = line.split()
    rates.setdefault((server, mode), []).append(float(rate))
print(f"{'mode':24s} {'Postfix':>8s} {'Tolvane':>8s} {'ratio':>6s}")
for mode, title in (("one", "one connection"), ("new", "new connection each"), ("parallel", "10 parallel sessions")):
    pf, tv = statistics.median(rates[("postfix", mode)]), statistics.median(rates[("tolvane", mode)])
    print(f"{title:24s} {pf:8.0f} {tv:8.0f} {tv / pf:5.2f}x")
PY
if [ "${SMTP_SOURCE:-1}" = 1 ] && command -v smtp-source >/dev/null; then
  echo "== smtp-source, one connection (-d) / 10 sessions (-d)"
  for target in "$TV_PORT" "$PF_PORT"; do
    [ -d "$W/tv/Mails/admin" ] && mv "$W/tv/Mails/admin" "$W/tv/Mails/old-$target"
    to=$([ "$target" = "$TV_PORT" ] && echo admin || echo bench@bench.invalid)
    for sess in 1 10; do
      t0=$(date +%s.%N)
      smtp-source -4 -s "$sess" -m "$COUNT" -l "$SIZE" -M client.bench.invalid -f sender@bench.invalid -t "$to" -d \
        "127.0.0.1:$target"
      t1=$(date +%s.%N)
      python3 -c "d=$t1-$t0; print(f'port $target, {$sess} session(s): {$COUNT/d:.0f} mails/s')"
    done
    SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" wait-empty "$W/pf" 120 >/dev/null || true
  done
fi
