#!/usr/bin/env bash
# Signing up inside the real shell under Xvfb, against a real tessary-server: the session token
# lands in the credential store (not in localStorage), and a restarted shell opens signed in.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
BUILD_DIR=${BUILD_DIR:-build}
shell_bin="$root/$BUILD_DIR/apps/desktop/shell/tessary-desktop"
server_bin="$root/$BUILD_DIR/apps/server/tessary-server"
for bin in "$shell_bin" "$server_bin"; do
  if [ ! -x "$bin" ]; then
    echo "auth-sign-in.sh: $bin was not built" >&2
    exit 1
  fi
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

port=$(free_port)
"$server_bin" --listen "127.0.0.1:$port" --data-dir "$work/server" --cors-origin "tessary://localhost" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/rooms/x/adapters" && break
  sleep 0.1
done

password="shell-pass-42"
settings=$(printf '{"port":%s,"email":"shell-auth-%s@example.com","password":"%s"}' "$port" "$port" "$password")

# run <scenario>: one shell window on the same home and data directory, driven through the inspector.
# No session bus: GTK's start-up otherwise waits on desktop portals that a bare Xvfb session cannot
# start, and the file credential store needs none.
run() {
  local scenario=$1 inspector
  inspector=$(free_port)
  mkdir -p "$work/home"
  echo "$settings" | env HOME="$work/home" TESSARY_DATA_DIR="$work/data" TESSARY_CREDENTIAL_STORE=file \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent GTK_A11Y=none \
    xvfb-run -a -s "-screen 0 1280x1024x24" \
    bash -c '"$0" >"$1/shell-$2.log" 2>&1 & shell=$!; node "$3" "$4" "$2"; rc=$?; kill $shell; wait $shell; exit $rc' \
    "$shell_bin" "$work" "$scenario" "$root/tests/shell/auth-driver.mjs" "$inspector" || {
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
