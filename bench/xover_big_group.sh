#!/bin/bash
# Repeated XOVER of one large group (default 500,000 articles, larger than the 64 MB overview kept in memory)
# with the peers' client (nntp_bench.py read --phases over), Tolvane's peak memory (VmHWM) after the runs, and,
# with INN=1, INN seeded with the same number of articles measured by the same client in the same run.
#   bench/xover_big_group.sh BUILD_DIR [PEERS_DIR] [REPEAT]
# leafnode conflicts with the inn2 package; where it is installed, leafnode.sh of the peers serves the same
# group for the same client.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)
PEERS=${2:-$(cd "$HERE/../../shared/bench-peers" 2>/dev/null && pwd || echo /work/shared/bench-peers)}
REPEAT=${3:-5}
COUNT=${COUNT:-500000}
W=$(mktemp -d /tmp/tolvane-xover-bench.XXXXXX)
chmod 755 "$W"
TV_PORT=${TV_PORT:-31129}
INN_PORT_=${INN_PORT_:-31130}
TV_PID=""
cleanup() {
  [ -n "$TV_PID" ] && kill "$TV_PID" 2>/dev/null && wait "$TV_PID" 2>/dev/null || true
  [ "${INN:-0}" = 1 ] && INN_PORT=$INN_PORT_ bash "$PEERS/inn2.sh" stop "$W/inn" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT
"$BUILD/bench/bench_nntp_read" --prepare "$W/tv" --count "$COUNT" --group bench.read --port "$TV_PORT" >/dev/null
"$BUILD/tolvane" --main-dir "$W/tv" >"$W/tv.out" 2>&1 &
TV_PID=$!
for _ in $(seq 1 600); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $TV_PORT), 1).close()" 2>/dev/null && break
  sleep 0.5
done
echo "== Tolvane: $COUNT articles, RSS at start $(awk '/VmRSS/ {print $2, $3}' /proc/$TV_PID/status)"
python3 "$PEERS/nntp_bench.py" --port "$TV_PORT" --user admin --password x --repeat "$REPEAT" --label tolvane \
  read --group bench.read --phases over | grep -E "run|MEDIAN"
echo "Tolvane peak RSS (VmHWM): $(awk '/VmHWM/ {print $2, $3}' /proc/$TV_PID/status), now $(awk '/VmRSS/ {print $2, $3}' /proc/$TV_PID/status)"
if [ "${INN:-0}" = 1 ]; then
  INN_PORT=$INN_PORT_ bash "$PEERS/inn2.sh" setup "$W/inn" bench.read >/dev/null
  INN_PORT=$INN_PORT_ bash "$PEERS/inn2.sh" start "$W/inn" >/dev/null
  INN_PORT=$INN_PORT_ bash "$PEERS/inn2.sh" seed "$W/inn" "$COUNT" 2048 bench.read >/dev/null
  echo "== INN: $COUNT articles"
  python3 "$PEERS/nntp_bench.py" --port "$INN_PORT_" --repeat "$REPEAT" --label inn \
    read --group bench.read --phases over | grep -E "run|MEDIAN"
fi
