#!/usr/bin/env bash
# One agent run end to end in the real shell under Xvfb, against a real tessary-server and the real
# agent host: adding an adapter in the settings panel saves ~/.tessary/agent-host.toml and starts
# the agent host beside the shell; mentioning the adapter in the room asks for approval; the signed
# approval, checked against the account's registered device key, runs the program, whose output
# streams live into the room's terminal block until it reads done. Leaves a screenshot behind.
# shellcheck source=support/window-test.sh
source "$(dirname "$0")/support/window-test.sh"
agent_bin="$root/$BUILD_DIR/apps/agent-host/agent-host"
[ -x "$agent_bin" ] || { echo "agent-approval.sh: $agent_bin was not built" >&2; exit 1; }
# Taken into $work, then copied out: another run at the same time must not pass on this one's picture.
screenshot="$work/agent-approval.png"
shots=${SHELL_SHOTS:-${TMPDIR:-/tmp}/tessary-shell-shots}

# The shell kills its agent host when it ends; one left behind by a shell that did not is found
# by its executable, which is this run's own copy.
on_exit() {
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/exe" 2>/dev/null)" = "$work/app/agent-host" ] && kill "${proc#/proc/}" 2>/dev/null
  done
  return 0
}

port=$(free_port)
# The settings panel writes the client build's agent token into the file (vite.config.ts).
# The room is open, so the driver can see the agent host's offer there before the person enters.
start_server "$port" --agent-token "${TESSARY_AGENT_AUTH_TOKEN:-zvek}" --open-rooms ai-pair
session=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"agent-$port@example.com\",\"password\":\"correct-horse-9\"}" \
  "http://127.0.0.1:$port/auth/password/signup" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["session"])')

# The shell starts the agent host found beside its own executable.
mkdir -p "$work/app" "$work/bin" "$work/home"
cp "$shell_bin" "$work/app/tessary-desktop"
cp "$agent_bin" "$work/app/agent-host"

# The panel's Claude template runs `claude` from PATH: a stand-in prints a coloured line, then
# waits until the driver has seen that line while the block still runs, so the output is known to
# stream live, and finishes with status 0.
marker="agent-says-hello"
release="$work/release"
cat >"$work/bin/claude" <<FAKE
#!/bin/sh
printf '%s\n%s\n' "\$*" "\$PWD" >"$work/claude.calls"
printf '\033[1;32m%s\033[0m\n' "$marker"
for _ in \$(seq 600); do
  [ -e "$release" ] && { printf 'finished\n'; exit 0; }
  sleep 0.1
done
exit 1
FAKE
chmod +x "$work/bin/claude"

room="ai-pair"
inspector=$(free_port)
settings=$(printf '{"port":%s,"session":"%s","room":"%s","adapter":"claude","prompt":"hi","marker":"%s","release":"%s","screenshot":"%s"}' \
  "$port" "$session" "$room" "$marker" "$release" "$screenshot")
echo "$settings" | env HOME="$work/home" PATH="$work/bin:$PATH" TESSARY_DATA_DIR="$work/data" "${window_env[@]}" \
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
  "${in_xvfb[@]}" "$work/app/tessary-desktop" "$work/shell.log" "$root/tests/shell/agent-approval-driver.mjs" "$inspector" \
  2>"$work/session.log" || {
  echo "--- shell log"
  tail -n 30 "$work/shell.log"
  config="$work/home/.tessary/agent-host.toml"
  if [ -f "$config" ]; then
    echo "--- agent host self-check"
    HOME="$work/home" PATH="$work/bin:$PATH" "$agent_bin" doctor --config "$config" || true
  fi
  echo "--- server log"
  tail -n 20 "$work/server.log"
  echo "agent-approval.sh: the run failed" >&2
  exit 1
}

{ read -r args && read -r cwd; } <"$work/claude.calls"
[ "$args" = "-p -- hi" ] || { echo "agent-approval.sh: the program ran with arguments '$args'" >&2; exit 1; }
[ "$cwd" = "$work/home/tessary-workspace" ] || { echo "agent-approval.sh: the program ran in $cwd" >&2; exit 1; }
echo "PASS the approved command line ran in the first allowed path"

audit=$(sqlite3 "$work/home/.tessary/agent-audit.db" "select event || ' ' || coalesce(detail, '') from audit order by id")
for event in "approval-requested" "approved" "started" "ended done"; do
  grep -q "^$event" <<<"$audit" || { echo "agent-approval.sh: no '$event' in the audit:" >&2; echo "$audit" >&2; exit 1; }
done
echo "PASS the audit holds the approval, the start and the end (done)"
agent_log="$work/home/.tessary/agent-host.log"
grep -q "start --config" "$agent_log" 2>/dev/null ||
  { echo "agent-approval.sh: the agent host started by the shell left no log beside its configuration" >&2; exit 1; }
echo "PASS the agent host the shell started logs beside its configuration"
if grep -qF "$session" "$work/shell.log" "$work/server.log" "$agent_log"; then
  echo "agent-approval.sh: the session token appeared in a log" >&2
  exit 1
fi
echo "PASS no log holds the session token"
[ -s "$screenshot" ] || { echo "agent-approval.sh: no screenshot" >&2; exit 1; }
mkdir -p "$shots"
cp "$screenshot" "$shots/agent-approval.png"
echo "screenshot of the finished run: $shots/agent-approval.png"
