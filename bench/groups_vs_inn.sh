#!/bin/bash
# One run of the group-list benchmark (bench/nntp_groups_bench.py: 1,000 GROUP commands, LIST ACTIVE, LIST
# ACTIVE with a wildmat, NEWGROUPS) against Tolvane and INN (the peer of ../shared/bench-peers), same client,
# the same 1,000 empty groups on both.
#   bench/groups_vs_inn.sh BUILD_DIR [PEERS_DIR] [REPEAT]
# leafnode, the third peer of these rows, conflicts with the inn2 package and runs only where it is installed
# (LEAFNODE=1 with leafnode.sh of the peers set up for the same groups).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)
PEERS=${2:-$(cd "$HERE/../../shared/bench-peers" 2>/dev/null && pwd || echo /work/shared/bench-peers)}
REPEAT=${3:-3}
GROUPS_N=${GROUPS_N:-1000}
W=$(mktemp -d /tmp/tolvane-groups-bench.XXXXXX)
chmod 755 "$W"
TV_PORT=${TV_PORT:-31119}
INN_PORT_=${INN_PORT_:-31120}
TV_PID=""
cleanup() {
  [ -n "$TV_PID" ] && kill "$TV_PID" 2>/dev/null && wait "$TV_PID" 2>/dev/null || true
  INN_PORT=$INN_PORT_ bash "$PEERS/inn2.sh" stop "$W/inn" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT
B=(python3 "$HERE/nntp_groups_bench.py" --groups "$GROUPS_N" --repeat "$REPEAT")

"${B[@]}" --prepare "$W/tv" --port "$TV_PORT"
"$BUILD/tolvane" --main-dir "$W/tv" >"$W/tv.out" 2>&1 &
TV_PID=$!
mapfile -t NAMES < <(python3 -c "import sys; sys.path.insert(0, '$HERE'); import nntp_groups_bench as b; print('\n'.join(b.group_names($GROUPS_N)))")
INN_PORT=$INN_PORT_ bash "$PEERS/inn2.sh" setup "$W/inn" "${NAMES[@]}" >/dev/null
INN_PORT=$INN_PORT_ bash "$PEERS/inn2.sh" start "$W/inn" >/dev/null
for _ in $(seq 1 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $TV_PORT), 1).close()" 2>/dev/null && break
  sleep 0.2
done
for round in 1 2; do
  echo "== round $round"
  "${B[@]}" --port "$TV_PORT" --user admin --password x --label tolvane
  "${B[@]}" --port "$INN_PORT_" --label inn
done
