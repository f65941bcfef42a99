#!/usr/bin/env bash
# Signing up inside the real shell under Xvfb, against a real tessary-server: the session token
# lands in the credential store (not in localStorage), and a restarted shell opens signed in.
# shellcheck source=support/window-test.sh
source "$(dirname "$0")/support/window-test.sh"

port=$(free_port)
start_server "$port" --cors-origin "tessary://localhost"

password="shell-pass-42"
settings=$(printf '{"port":%s,"email":"shell-auth-%s@example.com","password":"%s"}' "$port" "$port" "$password")

# run <scenario>: one shell window on the same home and data directory, driven through the inspector.
run() {
  local scenario=$1 inspector
  inspector=$(free_port)
  mkdir -p "$work/home"
  echo "$settings" | env HOME="$work/home" TESSARY_DATA_DIR="$work/data" "${window_env[@]}" \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
    "${in_xvfb[@]}" "$shell_bin" "$work/shell-$scenario.log" "$root/tests/shell/auth-driver.mjs" "$inspector" "$scenario" || {
    echo "--- shell log ($scenario)"
    tail -n 30 "$work/shell-$scenario.log"
    echo "auth-sign-in.sh: the $scenario run failed" >&2
    exit 1
  }
}

run signup
if grep -q "$password" "$work"/shell-*.log "$work/server.log"; then
  echo "auth-sign-in.sh: the password appeared in a log" >&2
  exit 1
fi
echo "PASS no log holds the password"
run restore
