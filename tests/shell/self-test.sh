#!/usr/bin/env bash
# The real shell in a real window under Xvfb: `tessary-desktop --self-test` checks the bridge,
# storage, fetch and WebSocket from inside its own page; a second run checks that storage
# survived the restart. The window's title and size are read from the X server.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
shell_bin="$PWD/$BUILD_DIR/apps/desktop/shell/tessary-desktop"
screenshot="$PWD/$BUILD_DIR/shell-screenshot.png"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/app"

# The shell finds an agent-host beside its own executable first, so a copy of the shell next to
# a fake one lets the run start and stop "the agent host" and shows it is killed at exit.
cp "$shell_bin" "$work/app/tessary-desktop"
cat >"$work/app/agent-host" <<'FAKE'
#!/bin/sh
case "$1" in
  start) echo $$ >>"$(dirname "$0")/starts"; exec sleep 600 ;;
  doctor) echo ok; exit 0 ;;
esac
exit 2
FAKE
chmod +x "$work/app/agent-host"
shell_bin="$work/app/tessary-desktop"

# Runs inside Xvfb: the self-test, plus the window as the X server sees it.
inner='
"$SHELL_BIN" --self-test "$@" &
pid=$!
for _ in $(seq 200); do
  wid=$(xdotool search --onlyvisible --name "^Tessary\$" 2>/dev/null | head -n 1 || true)
  if [ -n "$wid" ]; then
    xdotool getwindowgeometry "$wid" >"$WORK/geometry.txt" 2>/dev/null || true
    break
  fi
  sleep 0.1
done
wait "$pid"
'

run_self_test() {
  local name=$1
  shift
  # The file backend keeps the run independent of any keyring on the machine.
  if ! env HOME="$work/home" TESSARY_DATA_DIR="$work/data" TESSARY_CREDENTIAL_STORE=file \
      SHELL_BIN="$shell_bin" WORK="$work" \
      dbus-run-session --config-file="$PWD/tests/shell/support/session-bus.conf" -- tests/shell/support/on-own-display \
      bash -c "$inner" self-test "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    cat "$work/$name.out"
    echo "--- stderr of the $name run (last lines)"
    tail -n 40 "$work/$name.err"
    echo "self-test.sh: the $name run failed" >&2
    exit 1
  fi
  cat "$work/$name.out"
  # Secret values never reach a log.
  if grep -q 's3cret' "$work/$name.out" "$work/$name.err"; then
    echo "self-test.sh: a credential value appeared in the output of the $name run" >&2
    exit 1
  fi
}

echo "first run"
run_self_test first --screenshot "$screenshot"
if ! grep -q 'Geometry: 1200x800' "$work/geometry.txt" 2>/dev/null; then
  echo "self-test.sh: no visible 1200x800 window titled Tessary was found" >&2
  cat "$work/geometry.txt" 2>/dev/null || true
  exit 1
fi
echo "PASS window: titled Tessary, 1200x800"
mode=$(stat -c %a "$work/data/credentials/credentials.json")
if [ "$mode" != 600 ]; then
  echo "self-test.sh: the credential file has mode $mode, expected 600" >&2
  exit 1
fi
echo "PASS credential file: mode 600"
# The process killed by the stop may die before it records itself; the restarted one runs for
# the rest of the self-test and must be gone once the shell has exited.
if [ ! -s "$work/app/starts" ]; then
  echo "self-test.sh: the agent host was never started" >&2
  exit 1
fi
for pid in $(cat "$work/app/starts"); do
  if kill -0 "$pid" 2>/dev/null; then
    echo "self-test.sh: agent host $pid still runs after the shell exited" >&2
    exit 1
  fi
done
echo "PASS agent host: killed when the shell exits"

echo "second run (after a restart)"
run_self_test second --expect-persisted
echo "screenshot of the first run: $screenshot"
