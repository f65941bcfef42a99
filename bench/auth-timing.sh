#!/usr/bin/env bash
# Login timing parity: a wrong password for a real account, for an account without a password,
# and for an unknown address, interleaved in one run; prints each median and their ratios. Also
# /healthz and /app/ latency alone and beside 16 concurrent logins.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
server=$BUILD_DIR/apps/server/tessary-server
[ -x "$server" ] || { echo "bench/auth-timing.sh: $server was not built" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Limits high enough that the measured logins are never locked.
"$server" --listen "127.0.0.1:$port" --data-dir "$work/data" --mail-file "$work/mail.jsonl" \
  --login-free-attempts 1000000 --login-free-attempts-per-ip 1000000 \
  > "$work/server.log" 2>&1 &
pid=$!
node bench/auth-timing/measure.mjs "http://127.0.0.1:$port" "$work/mail.jsonl"
