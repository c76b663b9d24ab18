#!/bin/bash
# One run of the POP3 fetch benchmark beside fetchmail, against the same private Dovecot (the peer scripts of
# ../shared/bench-peers): 5,000 mails of about 4 KB, left on the server, fetched by fetchmail into a BSMTP
# file and by Tolvane into an empty mailbox ("pop3.pipeline" 1 and 8).
#   bench/pop3_fetch_vs_fetchmail.sh BUILD_DIR [PEERS_DIR]
# Needs root (Dovecot's mail runs as nobody). Everything lives in a temporary directory; Dovecot is stopped by
# its PID at the end.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
PEERS=${2:-$(cd "$(dirname "$0")/../../shared/bench-peers" 2>/dev/null && pwd || echo /work/shared/bench-peers)}
COUNT=${COUNT:-5000}
SIZE=${SIZE:-4096}
ROUNDS=${ROUNDS:-3}
export POP3_PORT=${POP3_PORT:-31210}
W=$(mktemp -d /tmp/tolvane-fetch-bench.XXXXXX)
chmod 755 "$W"
cleanup() {
  bash "$PEERS/dovecot.sh" stop "$W/dc" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT

bash "$PEERS/dovecot.sh" setup "$W/dc" >/dev/null
bash "$PEERS/dovecot.sh" seed "$W/dc" "$COUNT" "$SIZE" >/dev/null
bash "$PEERS/dovecot.sh" start "$W/dc"
bash "$PEERS/fetchmail.sh" setup "$W/fm" bsmtp >/dev/null
# Dovecot's first session builds its index: one unmeasured fetch first.
bash "$PEERS/fetchmail.sh" run "$W/fm" >/dev/null
for round in $(seq "$ROUNDS"); do
  echo "== round $round"
  bash "$PEERS/fetchmail.sh" run "$W/fm"
  "$BUILD/bench/bench_pop3_fetch" "127.0.0.1:$POP3_PORT" bench benchpass 1 8
done
