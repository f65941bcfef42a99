#!/usr/bin/env bash
# Cold start to the client's first screen and memory after start (PSS summed over the UI, web and
# network processes) of tessary-desktop, beside a bare WebKitGTK window with the same settings
# showing the same client, measured in the same run, twice: a first start (the sign-in page) and
# the start of a known signed-in account (the room list), both against a real tessary-server.
# Prints medians and ratios, then where one more start of each spent its time, read from the
# page's timeline through the web inspector.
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
  for b in "$shell_bin" "$bare_bin" "$BUILD_DIR/apps/server/tessary-server"; do
    [ -x "$b" ] || { echo "bench/shell.sh: $b was not built" >&2; exit 1; }
  done
  # The session bus and X server talk a lot on stderr; keep our own messages on fd 3.
  exec 3>&2
  dbus-run-session --config-file="$PWD/tests/shell/support/session-bus.conf" -- \
    tests/shell/support/on-own-display bash "$0" --inside 2>/dev/null
  exit
fi
exec 2>&3

shell_bin="$PWD/$BUILD_DIR/apps/desktop/shell/tessary-desktop"
bare_bin="$PWD/$BUILD_DIR/bench/shell/bench-bare-window"
server_bin="$PWD/$BUILD_DIR/apps/server/tessary-server"
dist="$PWD/apps/desktop/dist"
work=$(mktemp -d)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=tests/shell/support/server.sh
source tests/shell/support/server.sh

# The service both programs talk to, and one account on it.
port=$(free_port)
start_server "$port" --cors-origin tessary://localhost --cors-origin bench://localhost
account=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"start-$port@example.com\",\"password\":\"correct-horse-9\"}" \
  "http://127.0.0.1:$port/auth/password/signup")
export TESSARY_SERVICE_URL="http://127.0.0.1:$port"
query="?relay=ws://127.0.0.1:$port/ws&auth=http://127.0.0.1:$port"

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

# measure NAME RUN FROM PROGRAM...: one cold run, from a fresh data directory or a copy of FROM,
# time from exec to "first-frame", then PSS.
measure() {
  local name=$1 run=$2 from=$3
  shift 3
  local data="$work/$name-$run" out="$work/$name-$run.out"
  mkdir -p "$data/home"
  [ -n "$from" ] && cp -a "$from" "$data/data"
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

# seed NAME PROGRAM...: the data directory of a known signed-in account, left in $work/NAME-seed.
seed() {
  local name=$1 inspector
  shift
  inspector=$(free_port)
  mkdir -p "$work/$name-seed/home"
  HOME="$work/$name-seed/home" TESSARY_DATA_DIR="$work/$name-seed/data" TESSARY_CREDENTIAL_STORE=file \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" "$@" >/dev/null 2>&1 &
  local pid=$!
  echo "$account" | node bench/shell/seed.mjs "$inspector"
  # Time for the page storage to reach the disk before the program goes.
  sleep 2
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

seed bare "$bare_bin" "$dist" "$query"
seed shell "$shell_bin" --report-first-frame
for scenario in first known; do
  : >"$work/bare-$scenario.txt"
  : >"$work/shell-$scenario.txt"
  from_bare="" from_shell=""
  [ "$scenario" = known ] && from_bare="$work/bare-seed/data" from_shell="$work/shell-seed/data"
  for run in $(seq "$RUNS"); do
    # Alternate, so drift on the shared machine hits both alike.
    measure "bare-$scenario" "$run" "$from_bare" "$bare_bin" "$dist" "$query" >>"$work/bare-$scenario.txt"
    measure "shell-$scenario" "$run" "$from_shell" "$shell_bin" --report-first-frame >>"$work/shell-$scenario.txt"
  done
done

for scenario in first known; do
  bare_start=$(awk '{print $1}' "$work/bare-$scenario.txt" | median)
  bare_mem=$(awk '{print $2}' "$work/bare-$scenario.txt" | median)
  shell_start=$(awk '{print $1}' "$work/shell-$scenario.txt" | median)
  shell_mem=$(awk '{print $2}' "$work/shell-$scenario.txt" | median)
  if [ "$scenario" = first ]; then
    printf 'first start, median of %d cold runs (exec to the sign-in page drawn):\n' "$RUNS"
  else
    printf 'a known signed-in account, median of %d cold runs (exec to the room list drawn):\n' "$RUNS"
  fi
  printf '  bare WebKitGTK window  %6.3f s   %7.1f MiB PSS\n' "$bare_start" "$bare_mem"
  printf '  tessary-desktop        %6.3f s   %7.1f MiB PSS\n' "$shell_start" "$shell_mem"
  printf '  ratio shell/bare       start %.3f   memory %.3f   (goal: start <= 1.0 and < 0.8 s, memory <= 1.10)\n' \
    "$(awk -v a="$shell_start" -v b="$bare_start" 'BEGIN {print a / b}')" \
    "$(awk -v a="$shell_mem" -v b="$bare_mem" 'BEGIN {print a / b}')"
done

# timeline NAME PROGRAM...: one more start of the known account, with the inspector, for the
# page's timeline.
timeline() {
  local name=$1 inspector
  shift
  inspector=$(free_port)
  local data="$work/$name-timeline"
  mkdir -p "$data/home"
  cp -a "$work/$name-seed/data" "$data/data"
  local start_ms
  start_ms=$(awk -v s="$EPOCHREALTIME" 'BEGIN {printf "%.0f", s * 1000}')
  HOME="$data/home" TESSARY_DATA_DIR="$data/data" TESSARY_CREDENTIAL_STORE=file \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" "$@" >/dev/null 2>&1 &
  local pid=$!
  node bench/shell/timeline.mjs "$inspector" "$start_ms" || echo '{"failed":true}'
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "where the time goes, one start of the known account each (ms after exec):"
printf '  bare WebKitGTK window  %s\n' "$(timeline bare "$bare_bin" "$dist" "$query")"
printf '  tessary-desktop        %s\n' "$(timeline shell "$shell_bin" --report-first-frame)"
