#!/usr/bin/env bash
# The settings panel's agent host section in the real shell under Xvfb, against a real
# tessary-server: adding an adapter saves ~/.tessary/agent-host.toml (owner-only), restarts the
# agent host and shows it running; the self-check output shows; an agent host that ends by itself
# shows at once with its exit code and last log lines; a missing executable shows the discovery
# error. A fake agent-host beside a copy of the shell stands in for the real program.
# shellcheck source=support/window-test.sh
source "$(dirname "$0")/support/window-test.sh"
missing_text="未找到 agent-host sidecar；请先构建 tessary-agent-host"
shots=${SHELL_SHOTS:-${TMPDIR:-/tmp}/tessary-shell-shots}
mkdir -p "$shots"

# A fake agent host left behind by a shell that did not exit cleanly.
on_exit() {
  [ -f "$work/fake.pid" ] && kill "$(cat "$work/fake.pid")" 2>/dev/null || true
}

port=$(free_port)
start_server "$port"
session=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"shell-$port@example.com\",\"password\":\"correct-horse-9\"}" \
  "http://127.0.0.1:$port/auth/password/signup" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["session"])')

# The shell looks for agent-host beside its own executable first.
mkdir -p "$work/app"
cp "$shell_bin" "$work/app/tessary-desktop"
cat >"$work/fake-agent-host" <<FAKE
#!/usr/bin/env bash
echo "\$*" >>"$work/agent-host.calls"
case "\$1" in
  start) echo \$\$ >"$work/fake.pid"; exec sleep 600 ;;
  doctor) echo "doctor-ok: \$3"; exit 0 ;;
esac
exit 2
FAKE
chmod +x "$work/fake-agent-host"

# run <name> <shell> <scenario> [dirs to hide]: one shell window driven through the remote
# inspector. Hidden directories are covered by an empty mount seen only by this run.
run() {
  local name=$1 bin=$2 scenario=$3 hide=${4:-} home="$work/home-$1"
  local isolate=()
  [ -n "$hide" ] && isolate=(unshare -m --propagation private sh -c 'for d in $HIDE; do mount -t tmpfs none "$d"; done; exec "$@"' sh)
  local inspector
  inspector=$(free_port)
  mkdir -p "$home"
  local settings
  settings=$(printf '{"port":%s,"session":"%s","configPath":"%s","missingText":"%s","exitTrigger":"%s","screenshot":"%s"}' \
    "$port" "$session" "$home/.tessary/agent-host.toml" "$missing_text" "$work/exit-now" "$shots/agent-host-$name.png")
  echo "$settings" | HIDE="$hide" "${isolate[@]}" env HOME="$home" TESSARY_DATA_DIR="$work/data-$name" "${window_env[@]}" \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
    "${in_xvfb[@]}" "$bin" "$work/shell-$name.log" "$root/tests/shell/settings-driver.mjs" "$inspector" "$scenario" \
    2>"$work/session-$name.log" || {
    echo "--- session log ($name)"
    grep -v -e "^dbus-daemon" -e "portal" -e "^$" -e "Gtk-WARNING" "$work/session-$name.log" | tail -n 20
    echo "--- shell log ($name)"
    tail -n 30 "$work/shell-$name.log"
    echo "settings-agent-host.sh: the $name run failed" >&2
    exit 1
  }
}

echo "agent host found beside the shell"
ln -s "$work/fake-agent-host" "$work/app/agent-host"
run found "$work/app/tessary-desktop" run
config="$work/home-found/.tessary/agent-host.toml"
mode=$(stat -c %a "$config")
[ "$mode" = 600 ] || { echo "settings-agent-host.sh: $config has mode $mode, expected 600" >&2; exit 1; }
echo "PASS the configuration file is readable by its owner only"
grep -qx "relay_url   = \"ws://127.0.0.1:$port/agent/connect\"" "$config" ||
  { echo "settings-agent-host.sh: relay_url does not point at the service in use" >&2; cat "$config"; exit 1; }
grep -qx 'id           = "claude"' "$config" || { echo "settings-agent-host.sh: no claude adapter" >&2; exit 1; }
echo "PASS the file holds the claude adapter and the relay the client uses"
grep -qx "start --config $config" "$work/agent-host.calls" ||
  { echo "settings-agent-host.sh: agent host not started with the file" >&2; cat "$work/agent-host.calls"; exit 1; }
grep -qx "doctor --config $config" "$work/agent-host.calls" ||
  { echo "settings-agent-host.sh: the self-check did not run on the file" >&2; exit 1; }
echo "PASS the agent host ran with start --config and doctor --config on the saved file"

# An agent host that runs until the driver lets it go, then logs a refusal and exits 1. Nothing in
# the page asks for the status meanwhile, so only the shell's own notice can show the end.
echo "agent host that ends by itself"
cat >"$work/exiting-agent-host" <<FAKE
#!/usr/bin/env bash
[ "\$1" = start ] || exit 2
echo \$\$ >"$work/fake.pid"
while [ ! -e "$work/exit-now" ]; do sleep 0.1; done
echo 'error: adapter "claude": command "claude" not found on PATH' >>"\$(dirname "\$3")/agent-host.log"
exit 1
FAKE
chmod +x "$work/exiting-agent-host"
ln -sf "$work/exiting-agent-host" "$work/app/agent-host"
run exits "$work/app/tessary-desktop" exits
echo "screenshot: $shots/agent-host-exits.png"

# The missing-executable path needs a shell that finds no agent host at all. The development
# locations are fixed at build time, so an agent host built there is hidden from that run only.
rm "$work/app/agent-host"
hide=""
for candidate in "$root/$BUILD_DIR/apps/agent-host/agent-host" "$root/build-release/apps/agent-host/agent-host"; do
  [ -e "$candidate" ] && hide="$hide $(dirname "$candidate")"
done
if [ -n "$hide" ] && ! unshare -m --propagation private true 2>/dev/null; then
  echo "NOTE missing-executable run skipped: cannot hide the development agent host ($hide) here"
else
  echo "no agent host anywhere"
  run missing "$work/app/tessary-desktop" missing "$hide"
fi
