#!/bin/bash
# One run of the SMTP benchmark against Tolvane and Postfix (the peer of ../shared/bench-peers), same client:
# 2,000 mails of 4 KB over one connection, over a new connection each, and with 10 parallel sessions; then the
# peers' own load generator (smtp-source) against both.
#   bench/smtp_vs_postfix.sh BUILD_DIR [PEERS_DIR] [ROUNDS]
# Tolvane delivers to a local mailbox (every mail synced before "250 OK"), Postfix queues durably and discards.
# Everything lives in a temporary directory; both servers are stopped at the end.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
PEERS=${2:-/work/shared/bench-peers}
ROUNDS=${3:-2}
COUNT=${COUNT:-2000}
SIZE=${SIZE:-4096}
W=$(mktemp -d /tmp/tolvane-smtp-bench.XXXXXX)
chmod 755 "$W"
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
bench() { "$BUILD/bench/bench_smtp" "$@" --count "$COUNT" --size "$SIZE" | grep -v '^greeting'; }
for round in $(seq "$ROUNDS"); do
  # A fresh mailbox each round: moved aside, not deleted, so no mass deletion competes with the syncs.
  [ -d "$W/tv/Mails/admin" ] && mv "$W/tv/Mails/admin" "$W/tv/Mails/old-$round"
  echo "== round $round: Tolvane (local delivery)"
  bench "127.0.0.1:$TV_PORT" --to admin
  echo "== round $round: Postfix"
  bench "127.0.0.1:$PF_PORT" --to bench@bench.invalid
  SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" wait-empty "$W/pf" 120 >/dev/null || true
done
if command -v smtp-source >/dev/null; then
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
