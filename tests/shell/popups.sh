#!/usr/bin/env bash
# The shell's native pop-ups in a real window under Xvfb: a title's tooltip stays on one line, and
# the file chooser for an input that asks for images opens without a GLib-CRITICAL (it goes to
# the desktop's file chooser service, forced here, which refuses a nameless file filter).
# Leaves a screenshot with the tooltip.
# shellcheck source=support/window-test.sh
source "$(dirname "$0")/support/window-test.sh"
shots=${SHELL_SHOTS:-${TMPDIR:-/tmp}/tessary-shell-shots}

port=$(free_port)
start_server "$port"
session=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"popups-$port@example.com\",\"password\":\"correct-horse-9\"}" \
  "http://127.0.0.1:$port/auth/password/signup" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["session"])')

inspector=$(free_port)
mkdir -p "$work/home" "$shots"
log="$work/shell.log"
# A private session bus without services, and GTK told to use the desktop portals, so the file
# chooser takes the path that a desktop session with portals takes.
printf '{"port":%s,"session":"%s","shellLog":"%s"}' "$port" "$session" "$log" |
  dbus-run-session --config-file="$root/tests/shell/support/session-bus.conf" -- \
    env HOME="$work/home" TESSARY_DATA_DIR="$work/data" TESSARY_CREDENTIAL_STORE=file GTK_A11Y=none \
    GDK_DEBUG=portals TESSARY_SERVICE_URL="http://127.0.0.1:$port" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
    "${in_xvfb[@]}" "$shell_bin" "$log" "$root/tests/shell/popups-driver.mjs" "$inspector" "$shots/popups.png" \
    2>"$work/session.log" || {
    echo "--- shell log"
    tail -n 30 "$log"
    echo "popups.sh: the window run failed" >&2
    exit 1
  }
echo "screenshot: $shots/popups.png"
