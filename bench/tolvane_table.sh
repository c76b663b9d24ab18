#!/bin/bash
# Tolvane's part of the news-serving table, with the stdlib client of the peer benchmarks (nntp_bench.py), on
# any host and port: GROUP + XOVER of bench.test, ARTICLE / HEAD / STAT one at a time, ARTICLE 16 in flight,
# POST of 1,000 x 2 KB on one connection (into bench.post), and connect + greeting + QUIT cycles.
#
#   bench/tolvane_table.sh HOST PORT [USER PASSWORD]
#
# Environment: REPS (default 5), N_POST (1000), N_CONN (200), BENCH_PEERS (the directory holding
# nntp_bench.py, default ../shared/bench-peers beside the repository), QUICKACK=1 to pass --quickack.
# A MainDir with those groups: bench/prepare_news.py MAINDIR --port PORT. Inside the quick-ACK namespace of
# the peer benchmarks: bash $BENCH_PEERS/netns.sh exec bench/tolvane_table.sh 127.0.0.1 PORT
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 HOST PORT [USER PASSWORD]" >&2; exit 2; }
HOST=$1 PORT=$2 USER_=${3:-admin} PASS_=${4:-x}
if [ -z "${BENCH_PEERS:-}" ]; then
  for d in "$HERE/../../shared/bench-peers" "$HERE/../../../shared/bench-peers"; do
    [ -f "$d/nntp_bench.py" ] && { BENCH_PEERS=$d; break; }
  done
fi
[ -f "${BENCH_PEERS:-}/nntp_bench.py" ] || { echo "set BENCH_PEERS to the directory of nntp_bench.py" >&2; exit 2; }
REPS=${REPS:-5} N_POST=${N_POST:-1000} N_CONN=${N_CONN:-200}
QA=""; [ "${QUICKACK:-0}" = 1 ] && QA="--quickack"
NB=(python3 "$BENCH_PEERS/nntp_bench.py" --host "$HOST" --port "$PORT" --user "$USER_" --password "$PASS_"
    --repeat "$REPS" --label tolvane $QA)
run() { echo "## $*"; "$@" 2>&1 | grep -E "MEDIAN|error|Error" || true; }
run "${NB[@]}" read --group bench.test --phases over
run "${NB[@]}" read --group bench.test --phases article,head,stat
run "${NB[@]}" read --group bench.test --phases article --pipeline 16
run "${NB[@]}" post --group bench.post --count "$N_POST" --size 2048
run "${NB[@]}" connect --count "$N_CONN"
