#!/bin/bash
# One run of the POP3 fetch benchmark beside mpop, against the same private Dovecot (the peer scripts of
# ../shared/bench-peers): COUNT mails of about SIZE bytes, left on the server, fetched by mpop into a maildir
# (each mail synced before the next, as mpop delivers) and by Tolvane into an empty mailbox ("pop3.pipeline"
# 1 and 8; every stored mail durable before the fetch ends). Both forget their unique ids before each round,
# so every round fetches every mail. Ends with the medians side by side.
#   [COUNT=5000] [SIZE=4096] [ROUNDS=3] bench/pop3_fetch_vs_mpop.sh BUILD_DIR [PEERS_DIR]
# Needs root (Dovecot's mail runs as nobody). Everything lives in a temporary directory; Dovecot is stopped by
# its PID at the end.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
PEERS=${2:-/work/shared/bench-peers}
COUNT=${COUNT:-5000}
SIZE=${SIZE:-4096}
ROUNDS=${ROUNDS:-3}
export POP3_PORT=${POP3_PORT:-31211}
command -v mpop >/dev/null || { echo "mpop is not installed (Debian package mpop)" >&2; exit 1; }
W=$(mktemp -d /tmp/tolvane-mpop-bench.XXXXXX)
chmod 755 "$W"
cleanup() {
  bash "$PEERS/dovecot.sh" stop "$W/dc" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT

bash "$PEERS/dovecot.sh" setup "$W/dc" >/dev/null
bash "$PEERS/dovecot.sh" seed "$W/dc" "$COUNT" "$SIZE" >/dev/null
bash "$PEERS/dovecot.sh" start "$W/dc"
mkdir -p "$W/mpop"
cat >"$W/mpop/mpoprc" <<RC
defaults
tls off
account bench
host 127.0.0.1
port $POP3_PORT
user bench
auth user
password benchpass
keep on
only_new off
delivery maildir $W/mpop/Maildir
uidls_file $W/mpop/uidls
RC
chmod 600 "$W/mpop/mpoprc"
now() { date +%s.%N; }
mpop_round() {
  rm -rf "$W/mpop/Maildir" "$W/mpop/uidls"
  mkdir -p "$W/mpop/Maildir/"{cur,new,tmp}
  sync
  local t0 t1 n
  t0=$(now)
  mpop -q -C "$W/mpop/mpoprc" bench
  t1=$(now)
  n=$(find "$W/mpop/Maildir/new" "$W/mpop/Maildir/cur" -type f | wc -l)
  python3 -c "d=$t1-$t0; print(f'mpop              {$n:6d} mails in {d:7.3f} s  {$n/d:9.0f} mails/s')"
}
# Dovecot's first session builds its index: one unmeasured fetch first.
mpop_round >/dev/null
for round in $(seq "$ROUNDS"); do
  echo "== round $round"
  mpop_round | tee -a "$W/rates.txt"
  "$BUILD/bench/bench_pop3_fetch" "127.0.0.1:$POP3_PORT" bench benchpass 1 8 | tee -a "$W/rates.txt"
done
echo "== medians of $ROUNDS rounds (mails/s)"
python3 - "$W/rates.txt" <<'PY'
import statistics, sys
rates = {}
for line in open(sys.argv[1]):
    parts = line.split()
    rates.setdefault(parts[0], []).append(float(parts[-2]))
mp = statistics.median(rates["mpop"])
print(f"{'client':20s} {'mails/s':>8s} {'vs mpop':>8s}")
for name, values in rates.items():
    m = statistics.median(values)
    print(f"{name:20s} {m:8.0f} {m / mp:7.2f}x")
PY
