#!/usr/bin/env bash
# Cold start to the client's first frame and memory after start (PSS summed over the UI, web and
# network processes) of tessary-desktop, beside a bare WebKitGTK window with the same settings
# showing the same client, measured in the same run. Prints medians and ratios, then where one
# more start of each spent its time, read from the page's timeline through the web inspector.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# Runs per program; the median is reported.
RUNS=${BENCH_SHELL_RUNS:-5}
# Time after the first frame before memory is read: lets lazy start-up work finish.
SETTLE_SECONDS=1.5
# A program that draws nothing within this many seconds counts as a failed run.
FIRST_FRAME_TIMEOUT=60

if [ "${1:-}" != --inside ]; then
  shell_bin="$BUILD_DIR/apps/desktop/shell/tessary-desktop"
  bare_bin="$BUILD_DIR/bench/shell/bench-bare-window"
  for b in "$shell_bin" "$bare_bin"; do
    [ -x "$b" ] || { echo "bench/shell.sh: $b was not built" >&2; exit 1; }
  done
  # The session bus and X server talk a lot on stderr; keep our own messages on fd 3.
  exec 3>&2
  dbus-run-session --config-file="$PWD/tests/shell/support/session-bus.conf" -- \
    xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside 2>/dev/null
  exit
fi
exec 2>&3

shell_bin="$PWD/$BUILD_DIR/apps/desktop/shell/tessary-desktop"
bare_bin="$PWD/$BUILD_DIR/bench/shell/bench-bare-window"
dist="$PWD/apps/desktop/dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

descendants() {
  local pid=$1 child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do descendants "$child"; done
}

pss_mib() {
  local total=0 pid kb
  for pid in $(descendants "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  awk -v kb="$total" 'BEGIN {printf "%.1f", kb / 1024}'
}

# One cold run: fresh data directory, time from exec to "first-frame", then PSS.
measure() {
  local name=$1 run=$2
  shift 2
  local data="$work/$name-$run" out="$work/$name-$run.out"
  mkdir -p "$data/home"
  : >"$out"
  local start=$EPOCHREALTIME
  HOME="$data/home" TESSARY_DATA_DIR="$data/data" TESSARY_CREDENTIAL_STORE=file \
    "$@" >"$out" 2>/dev/null &
  local pid=$! waited=0
  until grep -q '^first-frame ' "$out"; do
    sleep 0.02
    waited=$((waited + 1))
    if [ $waited -gt $((FIRST_FRAME_TIMEOUT * 50)) ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "bench/shell.sh: $name drew no first frame" >&2
      kill "$pid" 2>/dev/null || true
      exit 1
    fi
  done
  local frame
  frame=$(awk '/^first-frame / {print $2; exit}' "$out")
  sleep "$SETTLE_SECONDS"
  local mem
  mem=$(pss_mib "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v f="$frame" -v s="$start" -v m="$mem" 'BEGIN {printf "%.3f %s\n", f - s, m}'

}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

: >"$work/bare.txt"
: >"$work/shell.txt"
for run in $(seq "$RUNS"); do
  # Alternate, so drift on the shared machine hits both alike.
  measure bare "$run" "$bare_bin" "$dist" >>"$work/bare.txt"
  measure shell "$run" "$shell_bin" --report-first-frame >>"$work/shell.txt"
done

bare_start=$(awk '{print $1}' "$work/bare.txt" | median)
bare_mem=$(awk '{print $2}' "$work/bare.txt" | median)
shell_start=$(awk '{print $1}' "$work/shell.txt" | median)
shell_mem=$(awk '{print $2}' "$work/shell.txt" | median)

printf 'shell start-up, median of %d cold runs (exec to the client'"'"'s first frame):\n' "$RUNS"
printf '  bare WebKitGTK window  %6.3f s   %7.1f MiB PSS\n' "$bare_start" "$bare_mem"
printf '  tessary-desktop        %6.3f s   %7.1f MiB PSS\n' "$shell_start" "$shell_mem"
printf '  ratio shell/bare       start %.3f   memory %.3f   (goal: <= 1.10 each, start < 0.8 s)\n' \
  "$(awk -v a="$shell_start" -v b="$bare_start" 'BEGIN {print a / b}')" \
  "$(awk -v a="$shell_mem" -v b="$bare_mem" 'BEGIN {print a / b}')"

# timeline NAME PROGRAM...: one more cold start, with the inspector, for the page's timeline.
timeline() {
  local name=$1 port
  shift
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  local data="$work/$name-timeline"
  mkdir -p "$data/home"
  local start_ms
  start_ms=$(awk -v s="$EPOCHREALTIME" 'BEGIN {printf "%.0f", s * 1000}')
  HOME="$data/home" TESSARY_DATA_DIR="$data/data" TESSARY_CREDENTIAL_STORE=file \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$@" >/dev/null 2>&1 &
  local pid=$!
  node bench/shell/timeline.mjs "$port" "$start_ms" || echo '{"failed":true}'
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "where the time goes, one start each (ms after exec):"
printf '  bare WebKitGTK window  %s\n' "$(timeline bare "$bare_bin" "$dist")"
printf '  tessary-desktop        %s\n' "$(timeline shell "$shell_bin" --report-first-frame)"
