#!/bin/bash
# One run of the outbox-sending benchmark: Tolvane's mail outbox against Postfix's queue and msmtp, all three
# relaying COUNT mails of SIZE bytes to the same smtp-sink (no disk on the relay's side), in one run.
#   Tolvane: COUNT files in "Mails/Mail.Out" of a fresh data directory, sent by ControlRunSendMail with
#            "sendmail.connections" 1 and 4 (every sent file removed, the removals synced).
#   Postfix: COUNT mails queued while its smtp transport is deferred, then released with "postqueue -f"; timed
#            until its queue is empty (up to 20 connections to the relay, PIPELINING).
#   msmtp:   one msmtp process per mail (as a sendmail replacement is used), 4 at a time.
#   [COUNT=2000] [SIZE=4096] [ROUNDS=3] bench/smtp_send_vs_postfix.sh BUILD_DIR [PEERS_DIR]
# Needs root (Postfix's master). Everything lives in a temporary directory; every server is stopped by its PID.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
PEERS=${2:-/work/shared/bench-peers}
COUNT=${COUNT:-2000}
SIZE=${SIZE:-4096}
ROUNDS=${ROUNDS:-3}
SINK_PORT=${SINK_PORT:-31027}
PF_PORT=${PF_PORT:-31028}
W=$(mktemp -d /tmp/tolvane-send-bench.XXXXXX)
chmod 755 "$W"
TV_PID=""
cleanup() {
  [ -n "$TV_PID" ] && kill "$TV_PID" 2>/dev/null && wait "$TV_PID" 2>/dev/null || true
  SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" stop "$W/pf" >/dev/null 2>&1 || true
  bash "$PEERS/postfix.sh" sink-stop "$W/pf" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT
now() { date +%s.%N; }
rate() { python3 -c "d=$2-$1; print(f'{d:7.3f} s  {$COUNT/d:9.0f} mails/s')"; }

SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" setup "$W/pf" >/dev/null
SINK_PORT=$SINK_PORT bash "$PEERS/postfix.sh" sink-start "$W/pf" "$SINK_PORT" >/dev/null
# Postfix as a client: everything relayed to the sink, held back until released.
postconf -c "$W/pf/etc" -e "relayhost = [127.0.0.1]:$SINK_PORT" "default_transport = smtp" "relay_transport = smtp" \
  "mydestination =" "defer_transports = smtp" "smtp_tls_security_level = none" "smtp_address_preference = ipv4"
SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" start "$W/pf" >/dev/null

python3 - "$W/mail.txt" "$SIZE" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
text = "From: Sender <sender@bench.invalid>\r\nTo: <bench@remote.invalid>\r\nSubject: outbox benchmark\r\n\r\n"
while len(text) + 72 <= size:
    text += "a" * 70 + "\r\n"
open(path, "w", newline="").write(text)
PY

# Tolvane: a data directory whose outbox is filled before each round.
TV=$W/tv
mkdir -p "$TV/Mails/Mail.Out"
printf '[Setup]\r\nlocal.autostart.nntp=0\r\nlocal.autostart.pop3=0\r\nlocal.autostart.smtp=0\r\nlog.file.mask=0003\r\n' \
  >"$TV/Tolvane.ini"
printf '127.0.0.1,%s\r\n' "$SINK_PORT" >"$TV/SrvSMTP.hst"
"$BUILD/tolvane" --main-dir "$TV" >"$W/tv.out" 2>&1 &
TV_PID=$!
for _ in $(seq 100); do [ -S "$TV/tolvane.sock" ] && break; sleep 0.1; done
fill_outbox() {
  python3 - "$TV/Mails/Mail.Out" "$COUNT" "$W/mail.txt" <<'PY'
import os, sys
out, count, mail = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], newline="").read()
for i in range(1, count + 1):
    with open(os.path.join(out, "%d.msg" % (100000 + i)), "w", newline="") as f:
        f.write("!MAIL FROM: <sender@bench.invalid>\r\n!RCPT TO: <r%d@remote.invalid>\r\n" % i + mail)
PY
  sync
}
tolvane_round() {
  local conns=$1 t0 t1
  printf '[Setup]\r\nlocal.autostart.nntp=0\r\nlocal.autostart.pop3=0\r\nlocal.autostart.smtp=0\r\nlog.file.mask=0003\r\nsendmail.connections=%s\r\n' \
    "$conns" >"$TV/Tolvane.ini"
  "$BUILD/tolvanectl" --main-dir "$TV" message 9 1 >/dev/null  # reload the settings
  fill_outbox
  t0=$(now)
  "$BUILD/tolvanectl" --main-dir "$TV" call ControlRunSendMail 127.0.0.1 "$SINK_PORT" >/dev/null
  for _ in $(seq 60000); do [ -z "$(ls "$TV/Mails/Mail.Out")" ] && break; sleep 0.005; done
  t1=$(now)
  echo "tolvane-$conns       $(rate "$t0" "$t1")"
}
postfix_round() {
  local t0 t1
  smtp-source -4 -s 10 -m "$COUNT" -l "$SIZE" -M client.bench.invalid -f sender@bench.invalid \
    -t bench@remote.invalid "127.0.0.1:$PF_PORT"
  for _ in $(seq 600); do
    [ "$(find "$W/pf/spool"/{incoming,maildrop} -type f 2>/dev/null | wc -l)" = 0 ] && break; sleep 0.1
  done
  sync
  postconf -c "$W/pf/etc" -e "defer_transports ="
  postfix -c "$W/pf/etc" reload >/dev/null 2>&1
  t0=$(now)
  postqueue -c "$W/pf/etc" -f
  for _ in $(seq 60000); do [ "$(SMTP_PORT=$PF_PORT bash "$PEERS/postfix.sh" queue "$W/pf")" = 0 ] && break; sleep 0.005; done
  t1=$(now)
  echo "postfix         $(rate "$t0" "$t1")"
  postconf -c "$W/pf/etc" -e "defer_transports = smtp"
  postfix -c "$W/pf/etc" reload >/dev/null 2>&1
}
msmtp_round() {
  local t0 t1
  t0=$(now)
  seq "$COUNT" | xargs -P 4 -I{} sh -c "msmtp --host=127.0.0.1 --port=$SINK_PORT --tls=off --auth=off \
    --from=sender@bench.invalid r{}@remote.invalid < '$W/mail.txt'"
  t1=$(now)
  echo "msmtp-4         $(rate "$t0" "$t1")"
}
for round in $(seq "$ROUNDS"); do
  echo "== round $round"
  postfix_round | tee -a "$W/rates.txt"
  tolvane_round 1 | tee -a "$W/rates.txt"
  tolvane_round 4 | tee -a "$W/rates.txt"
  msmtp_round | tee -a "$W/rates.txt"
done
echo "== medians of $ROUNDS rounds (mails/s)"
python3 - "$W/rates.txt" <<'PY'
import statistics, sys
rates = {}
for line in open(sys.argv[1]):
    parts = line.split()
    rates.setdefault(parts[0], []).append(float(parts[-2]))
pf = statistics.median(rates["postfix"])
print(f"{'sender':16s} {'mails/s':>8s} {'vs Postfix':>10s}")
for name, values in rates.items():
    m = statistics.median(values)
    print(f"{name:16s} {m:8.0f} {m / pf:9.2f}x")
PY
