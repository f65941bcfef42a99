#!/usr/bin/env bash
# Soak and chaos for tessary-server's relay.
# Soak: SOAK_CONNS sockets (1000) in SOAK_ROOMS rooms (50), SOAK_RATE frames a second
# each (10), for SOAK_SECONDS (600): the relay's resident memory, sampled every
# second under load and reported as the highest sample of each tenth of the run;
# flat means the middle and last tenths are within 10 % of the second (the first
# warms up). Also deliveries against those expected (none missing), and p50/p99
# latency. On a machine the load generator saturates, the backlog (and with it
# memory and latency) grows with the run: the figures are for an idle machine.
# Chaos: the same load, SIGKILL half-way, a restart on the same data: every frame
# any socket received is replayable, and numbers go on without repeating.
# SOAK_SECONDS=30 SOAK_CONNS=200 bash bench/soak.sh is a quick run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SERVER="$BUILD_DIR/apps/server/tessary-server"
[ -x "$SERVER" ] || { echo "soak bench: $SERVER is not built (run make build)"; exit 1; }
seconds=${SOAK_SECONDS:-600}
conns=${SOAK_CONNS:-1000}
rooms=${SOAK_ROOMS:-50}
rate=${SOAK_RATE:-10}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { node -e 's=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# start_server PORT: every frame of the run retained, every socket from this one address let in,
# and the load's rooms open to its anonymous devices.
start_server() {
  TESSARY_OPEN_ROOMS=$(seq -s, -f 'soak-%.0f' 0 $((rooms - 1))) "$SERVER" --listen "127.0.0.1:$1" --data-dir "$work/data" --retain-frames 10000000 \
    --retain-bytes 1000000000 --max-connections-per-address 100000 2>>"$work/server.log" &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$1"
}

echo "soak: $conns sockets in $rooms rooms, $rate frames/s each, ${seconds}s"
port=$(free_port)
start_server "$port"
node bench/relay/soak.mjs --port "$port" --relay-pid "$server_pid" --conns "$conns" --rooms "$rooms" \
  --rate "$rate" --seconds "$seconds" | tee "$work/soak.json"
soak_ok=$(node -e 'const r=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));console.log(r.rss_flat&&r.missing===0?"pass":"FAIL")' "$work/soak.json")
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
rm -rf "$work/data"

echo "chaos: the same load, SIGKILL after $((seconds / 2))s, restart"
port=$(free_port)
start_server "$port"
node bench/relay/soak.mjs --port "$port" --relay-pid "$server_pid" --conns "$conns" --rooms "$rooms" \
  --rate "$rate" --seconds "$seconds" --kill-at "$((seconds / 2))" >"$work/received.json"
wait "$server_pid" 2>/dev/null || true
start_server "$port"
chaos_ok=pass
node bench/relay/chaos.mjs --port "$port" --received "$work/received.json" || chaos_ok=FAIL
echo "soak (flat memory, nothing missing): $soak_ok; chaos (nothing received lost, no number repeated): $chaos_ok; $(uptime | sed 's/.*load/load/')"
[ "$soak_ok" = pass ] && [ "$chaos_ok" = pass ]
