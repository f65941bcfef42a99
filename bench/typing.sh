#!/usr/bin/env bash
# Typing into the room's message field of tessary-desktop, beside a bare WebKitGTK window with
# the same settings holding one plain text area, in the same run: real key presses at 20 keys per
# second under Xvfb. Prints medians of the CPU per keystroke over all of each program's processes
# (UI, web, network; idle cost taken off), the time from keydown to the next frame, how long the
# field lagged behind the last key, and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# Runs per program; the median is reported.
RUNS=${BENCH_TYPING_RUNS:-3}
# Keys per run.
KEYS=${BENCH_TYPING_KEYS:-100}
# Messages already in the room.
SEED=${BENCH_TYPING_SEED:-200}

if [ "${1:-}" != --inside ]; then
  for b in apps/desktop/shell/tessary-desktop bench/shell/bench-bare-window apps/server/tessary-server; do
    [ -x "$BUILD_DIR/$b" ] || { echo "bench/typing.sh: $BUILD_DIR/$b was not built" >&2; exit 1; }
  done
  exec 3>&2
  dbus-run-session --config-file="$PWD/tests/shell/support/session-bus.conf" -- \
    tests/shell/support/on-own-display bash "$0" --inside 2>/dev/null
  exit
fi
exec 2>&3

shell_bin="$PWD/$BUILD_DIR/apps/desktop/shell/tessary-desktop"
bare_bin="$PWD/$BUILD_DIR/bench/shell/bench-bare-window"
server_bin="$PWD/$BUILD_DIR/apps/server/tessary-server"
work=$(mktemp -d)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=tests/shell/support/server.sh
source tests/shell/support/server.sh

port=$(free_port)
start_server "$port"
session=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"typing-$port@example.com\",\"password\":\"correct-horse-9\"}" \
  "http://127.0.0.1:$port/auth/password/signup" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["session"])')

# measure NAME RUN WINDOW SETTINGS PROGRAM...: one fresh program, driven through its inspector.
measure() {
  local name=$1 run=$2 window=$3 settings=$4
  shift 4
  local inspector data="$work/$name-$run"
  inspector=$(free_port)
  mkdir -p "$data/home"
  HOME="$data/home" TESSARY_DATA_DIR="$data/data" TESSARY_CREDENTIAL_STORE=file \
    TESSARY_SERVICE_URL="http://127.0.0.1:$port" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
    "$@" >"$data/out.log" 2>&1 &
  local pid=$! rc=0
  echo "$settings" | node bench/typing/drive.mjs "$inspector" "$pid" "$window" "$KEYS" >>"$work/$name.txt" || rc=$?
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ $rc -ne 0 ]; then
    echo "bench/typing.sh: the $name run $run failed" >&2
    tail -n 20 "$data/out.log" >&2
    exit 1
  fi
}

for run in $(seq "$RUNS"); do
  # Alternate, so drift on the shared machine hits both alike; a room of its own per run.
  measure bare "$run" Bare '{"mode":"bare"}' "$bare_bin" "$PWD/bench/typing"
  measure shell "$run" Tessary "{\"mode\":\"shell\",\"port\":$port,\"session\":\"$session\",\"room\":\"typing-$run\",\"seed\":$SEED}" \
    "$shell_bin"
done

node - "$work/bare.txt" "$work/shell.txt" "$RUNS" "$KEYS" "$SEED" <<'EOF'
const { readFileSync } = require("node:fs");
const [bareFile, shellFile, runs, keys, seed] = process.argv.slice(2);
const read = (f) => readFileSync(f, "utf8").trim().split("\n").map((l) => JSON.parse(l));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const summary = (rs) => ({
  total: median(rs.map((r) => Object.values(r.cpuMsPerKey).reduce((a, b) => a + b, 0))),
  ui: median(rs.map((r) => r.cpuMsPerKey.ui)),
  web: median(rs.map((r) => r.cpuMsPerKey.web)),
  network: median(rs.map((r) => r.cpuMsPerKey.network)),
  frame: median(rs.map((r) => r.keyToFrameMs)),
  p90: median(rs.map((r) => r.keyToFrameP90Ms)),
  backlog: median(rs.map((r) => r.backlogMs)),
  exact: rs.every((r) => r.exact),
});
const bare = summary(read(bareFile));
const shell = summary(read(shellFile));
const f = (n) => n.toFixed(2).padStart(7);
console.log(`typing ${keys} keys at 20 keys/s, median of ${runs} runs (the room holds ${seed} messages):`);
console.log("                         CPU ms/key (total   UI      web     network)   key->frame ms (median  p90)   lag after last key ms   every key in place");
for (const [name, s] of [["bare WebKitGTK window", bare], ["tessary-desktop", shell]]) {
  console.log(`  ${name.padEnd(22)} ${f(s.total)} ${f(s.ui)} ${f(s.web)} ${f(s.network)}            ${f(s.frame)} ${f(s.p90)}        ${String(s.backlog).padStart(6)}               ${s.exact ? "yes" : "NO"}`);
}
console.log(`  ratio shell/bare       CPU per key ${(shell.total / bare.total).toFixed(2)}   key->frame ${(shell.frame / bare.frame).toFixed(2)}   (goal: CPU <= 1.5)`);
EOF
