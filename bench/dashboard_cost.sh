#!/bin/sh
# What the dashboard costs the servers: the strict ARTICLE rate of bench_nntp_read (one command at a time, as
# a news reader reads) against one tolvane, alternately with no dashboard open and with five open and
# updating (each a live page holding its event stream: three status pages and two log pages), ROUNDS times
# each, in one run with the same client; then the time to load each page (the median of 50 loads).
#
#   bench/dashboard_cost.sh [BUILD_DIR] [ARTICLES] [ROUNDS]       (defaults: build 20000 3)
set -eu
BUILD=${1:-build}
COUNT=${2:-20000}
ROUNDS=${3:-3}
WORK=$(mktemp -d /tmp/tolvane-dashbench-XXXXXX)
NNTP=21719
UI=21718
PASSWORD=bench-dashboard
STREAMS=""
PID=""
cleanup() {
  for p in $STREAMS; do kill "$p" 2>/dev/null || true; done
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

"$BUILD/bench/bench_nntp_read" --prepare "$WORK/main" --count "$COUNT" --port "$NNTP" >/dev/null
# Appended to the [Setup] section the preparation wrote; the status refreshes at the default 500 ms.
printf 'ui.port=%s\r\nlocal.autostart.pop3=0\r\nlocal.autostart.smtp=0\r\n' "$UI" >>"$WORK/main/Tolvane.ini"
"$BUILD/tolvane" --main-dir "$WORK/main" >/dev/null 2>&1 &
PID=$!
i=0
until [ -S "$WORK/main/tolvane.sock" ] && "$BUILD/tolvanectl" --main-dir "$WORK/main" call ControlGetVersion >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -gt 300 ] && { echo "tolvane did not start" >&2; exit 1; }; sleep 0.1
done
"$BUILD/tolvanectl" --main-dir "$WORK/main" call AccountSetPassword admin "$PASSWORD" >/dev/null
JAR="$WORK/cookies"
curl -s -o /dev/null -c "$JAR" -H "Origin: http://127.0.0.1:$UI" --data-urlencode user=admin \
  --data-urlencode "password=$PASSWORD" "http://127.0.0.1:$UI/login"

rate() {
  "$BUILD/bench/bench_nntp_read" "127.0.0.1:$NNTP" --user admin --pass "$PASSWORD" |
    sed -n 's/.* \([0-9]*\) articles\/s.*/\1/p'
}

open_dashboards() {
  STREAMS=""
  for page in status status status log log; do
    curl -s -N -b "$JAR" "http://127.0.0.1:$UI/api/events?page=$page" >/dev/null &
    STREAMS="$STREAMS $!"
  done
  sleep 1
}

close_dashboards() {
  for p in $STREAMS; do kill "$p" 2>/dev/null || true; done
  for p in $STREAMS; do wait "$p" 2>/dev/null || true; done
  STREAMS=""
  sleep 1
}

rate >/dev/null  # warm-up: the group's files in the page cache
none=""
five=""
r=1
while [ $r -le "$ROUNDS" ]; do
  none="$none $(rate)"
  open_dashboards
  five="$five $(rate)"
  close_dashboards
  r=$((r + 1))
done
echo "strict ARTICLE rate, articles/s (rounds alternate):"
echo "  no dashboard:    $none"
echo "  five dashboards: $five"
echo "$none" "|" "$five" | awk '{ n = 0; s0 = 0; s1 = 0; side = 0
  for (i = 1; i <= NF; i++) { if ($i == "|") { side = 1; continue } if (side) { s1 += $i; m++ } else { s0 += $i; n++ } }
  printf "  mean: %.0f vs %.0f articles/s: %+.1f %%\n", s0 / n, s1 / m, (s1 / m - s0 / n) * 100 / (s0 / n) }'

# The dashboard's own cost, less exposed to the machine's other load: CPU time of the tolvane process over
# 10 s with no reader, without and with the five dashboards.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
idle_cpu() {
  a=$(cpu_ticks); sleep 10; b=$(cpu_ticks)
  echo $(( (b - a) * 1000 / $(getconf CLK_TCK) ))
}
without=$(idle_cpu)
open_dashboards
echo "tolvane CPU time over 10 s without a reader: $without ms with no dashboard, $(idle_cpu) ms with five"
close_dashboards

echo "page load (median of 50, curl time_total, logged in):"
for path in / /log /commands /killlog /login; do
  j=0
  times=""
  while [ $j -lt 50 ]; do
    times="$times $(curl -s -o /dev/null -b "$JAR" -w '%{time_total}' "http://127.0.0.1:$UI$path")"
    j=$((j + 1))
  done
  echo "$times" | tr ' ' '\n' | grep . | sort -n | awk -v p="$path" '{ a[NR] = $1 } END {
    printf "  %-10s %.1f ms (max %.1f ms)\n", p, a[int((NR + 1) / 2)] * 1000, a[NR] * 1000 }'
done
