#!/bin/bash
# One run of the POP3 benchmark against Tolvane and Dovecot (the peer of ../shared/bench-peers), same client,
# same mailbox size: 5,000 mails of about 4 KB each (COUNT=50000 for the large mailbox).
#   bench/pop3_vs_dovecot.sh BUILD_DIR [PEERS_DIR] [REPEAT]
# Everything lives in a temporary directory; both servers are stopped by their PIDs at the end.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
PEERS=${2:-$(cd "$(dirname "$0")/../../shared/bench-peers" 2>/dev/null && pwd || echo /work/shared/bench-peers)}
REPEAT=${3:-5}
COUNT=${COUNT:-5000}
SIZE=${SIZE:-4096}
W=$(mktemp -d /tmp/tolvane-pop3-bench.XXXXXX)
chmod 755 "$W"   # the peer reads its mail as user nobody
TV_PORT=${TV_PORT:-31110}
DC_PORT=${DC_PORT:-31111}
TV_PID=""
cleanup() {
  [ -n "$TV_PID" ] && kill "$TV_PID" 2>/dev/null && wait "$TV_PID" 2>/dev/null || true
  POP3_PORT=$DC_PORT bash "$PEERS/dovecot.sh" stop "$W/dc" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT

"$BUILD/bench/bench_pop3" --prepare "$W/tv" --count "$COUNT" --size "$SIZE" --port "$TV_PORT"
"$BUILD/tolvane" --main-dir "$W/tv" >"$W/tv.out" 2>&1 &
TV_PID=$!
POP3_PORT=$DC_PORT bash "$PEERS/dovecot.sh" setup "$W/dc" >/dev/null
POP3_PORT=$DC_PORT bash "$PEERS/dovecot.sh" seed "$W/dc" "$COUNT" "$SIZE"
POP3_PORT=$DC_PORT bash "$PEERS/dovecot.sh" start "$W/dc"
sleep 1
# The first session of each builds its index (Dovecot's, Tolvane's unique-id index): shown on its own, then the
# later sessions, alternating.
echo "== first session: Dovecot"
"$BUILD/bench/bench_pop3" "127.0.0.1:$DC_PORT" --user bench --pass benchpass --repeat 1 | grep '^run'
echo "== first session: Tolvane"
"$BUILD/bench/bench_pop3" "127.0.0.1:$TV_PORT" --repeat 1 | grep '^run'

for round in 1 2; do
  echo "== round $round: Tolvane"
  "$BUILD/bench/bench_pop3" "127.0.0.1:$TV_PORT" --repeat "$REPEAT" | grep -v '^greeting'
  echo "== round $round: Dovecot"
  "$BUILD/bench/bench_pop3" "127.0.0.1:$DC_PORT" --user bench --pass benchpass --repeat "$REPEAT" | grep -v '^greeting'
done
echo "== the peers' client (pop3_bench.py), strict RETR"
python3 "$PEERS/pop3_bench.py" --port "$TV_PORT" --user admin --password x --repeat 3 --label tolvane | grep MEDIAN
python3 "$PEERS/pop3_bench.py" --port "$DC_PORT" --repeat 3 --label dovecot | grep MEDIAN
