#!/usr/bin/env bash
# Fast typing in the real shell under Xvfb, against a real tessary-server: real key presses at
# 20 keys per second into the room's message field, then at once a click into the search field.
# The message field must hold exactly what was typed, and the search field nothing of it.
# shellcheck source=support/window-test.sh
source "$(dirname "$0")/support/window-test.sh"

port=$(free_port)
start_server "$port"
session=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"typing-$port@example.com\",\"password\":\"correct-horse-9\"}" \
  "http://127.0.0.1:$port/auth/password/signup" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["session"])')

inspector=$(free_port)
mkdir -p "$work/home"
printf '{"port":%s,"session":"%s","room":"typing"}' "$port" "$session" |
  env HOME="$work/home" TESSARY_DATA_DIR="$work/data" "${window_env[@]}" \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
    "${in_xvfb[@]}" "$shell_bin" "$work/shell.log" "$root/tests/shell/typing-driver.mjs" "$inspector" || {
    echo "--- shell log"
    tail -n 30 "$work/shell.log"
    echo "typing.sh: the window run failed" >&2
    exit 1
  }
