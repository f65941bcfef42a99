#!/usr/bin/env bash
# Relay fan-out: tessary-server beside a baseline relay on Node's `ws`, in the same run.
# One room, 100 and 1000 connections, 1 KB frames from one sender (at most 32 frames
# not yet received by everyone): delivered frames per second and p50/p99 latency, and
# each relay's CPU time per delivered frame (the load generator shares the machine's
# cores, so throughput alone also measures the machine; CPU per frame does not).
# Then resident memory of each relay holding 10,000 idle connections.
# TESSARY_BENCH_ENVELOPE=1 adds a run of tessary-server whose clients take the
# relay envelope (each frame wrapped with number and sender), measured against
# the same baseline.
# TESSARY_BENCH_BUS=1 adds a run of tessary-server on a NATS JetStream bus (its own
# throw-away nats-server), against the same baseline, and a two-node figure: two
# nodes on one bus, every other client on each, against one node on the bus, in
# deliveries per CPU-second of the tessary-server processes (nats-server's own CPU
# is not counted).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SERVER="$BUILD_DIR/apps/server/tessary-server"
LOAD="$BUILD_DIR/bench/relay/relay-load"
for f in "$SERVER" "$LOAD"; do
  [ -x "$f" ] || { echo "relay bench: $f is not built (run make bench)"; exit 1; }
done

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

runs=(base ours)
[ "${TESSARY_BENCH_ENVELOPE:-0}" = 1 ] && runs+=(envelope)
bus_url=
if [ "${TESSARY_BENCH_BUS:-0}" = 1 ]; then
  runs+=(bus)
  nats_port=$(free_port)
  printf 'listen: "127.0.0.1:%s"\nmax_payload: 9MB\njetstream { store_dir: "%s" }\n' \
    "$nats_port" "$work/nats" >"$work/nats.conf"
  nats-server -c "$work/nats.conf" 2>"$work/nats.log" &
  pids+=("$!")
  wait_port "$nats_port"
  bus_url="nats://127.0.0.1:$nats_port"
fi

# start_relay ours|envelope|base -> prints "pid port"
start_relay() {
  local port; port=$(free_port)
  if [ "$1" != base ]; then
    rm -rf "$work/data-$port"
    local bus=()
    [ "$1" = bus ] && bus=(--bus "$bus_url")
    # The load generator's devices are anonymous: they enter only rooms the operator opened.
    # Every load socket comes from this one address.
    TESSARY_OPEN_ROOMS="bench,$(seq -s, -f 'idle-%.0f' 0 9999)" \
      "$SERVER" --listen "127.0.0.1:$port" --data-dir "$work/data-$port" --max-connections-per-address 100000 \
      --max-connections 100000 "${bus[@]}" 2>>"$work/ours.log" &
  else
    node bench/relay/baseline.mjs "$port" >"$work/base.log" 2>&1 &
  fi
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  echo "$pid $port"
}

field() { node -e "console.log(JSON.parse(process.argv[1])[process.argv[2]])" "$1" "$2"; }
ratio() { node -e "console.log((Number(process.argv[1])/Number(process.argv[2])).toFixed(2))" "$1" "$2"; }

echo "relay fan-out (1 KB frames, one sender, window 32)"
for conns in 100 1000; do
  messages=$(( conns == 100 ? 3000 : 300 ))
  declare -A result=()
  for which in "${runs[@]}"; do
    read -r pid port < <(start_relay "$which")
    protocol=()
    [ "$which" = envelope ] && protocol=(--protocol tessary.envelope.v1)
    result[$which]=$("$LOAD" --port "$port" --conns "$conns" --messages "$messages" --size 1024 --window 32 --relay-pid "$pid" "${protocol[@]}")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    echo "  $conns conns  $which: ${result[$which]}"
  done
  for which in "${runs[@]:1}"; do
    echo "  $conns conns  throughput $which/base = $(ratio "$(field "${result[$which]}" per_sec)" "$(field "${result[base]}" per_sec)")x," \
         "p50 $which/base = $(ratio "$(field "${result[$which]}" p50_us)" "$(field "${result[base]}" p50_us)")," \
         "p99 $which/base = $(ratio "$(field "${result[$which]}" p99_us)" "$(field "${result[base]}" p99_us)")," \
         "relay CPU per frame $which/base = $(ratio "$(field "${result[$which]}" relay_cpu_us_per_frame)" "$(field "${result[base]}" relay_cpu_us_per_frame)")"
  done
done

if [ -n "$bus_url" ]; then
  per_cpu_s() { node -e "console.log((1e6/Number(process.argv[1])).toFixed(0))" "$(field "$1" relay_cpu_us_per_frame)"; }
  echo "two nodes on one bus against one node (deliveries per CPU-second of the nodes)"
  for conns in 100 1000; do
    messages=$(( conns == 100 ? 3000 : 300 ))
    read -r pid1 port1 < <(start_relay bus)
    one=$("$LOAD" --port "$port1" --conns "$conns" --messages "$messages" --size 1024 --window 32 --relay-pid "$pid1")
    read -r pid2 port2 < <(start_relay bus)
    two=$("$LOAD" --port "$port1" --port2 "$port2" --conns "$conns" --messages "$messages" --size 1024 --window 32 \
      --relay-pid "$pid1" --relay-pid "$pid2")
    kill "$pid1" "$pid2"; wait "$pid1" "$pid2" 2>/dev/null || true
    echo "  $conns conns  one node: $one"
    echo "  $conns conns  two nodes: $two"
    echo "  $conns conns  deliveries per CPU-second one node $(per_cpu_s "$one"), two nodes $(per_cpu_s "$two"):" \
         "two/one = $(ratio "$(per_cpu_s "$two")" "$(per_cpu_s "$one")")"
  done
fi

echo "resident memory with 10000 idle connections"
declare -A rss=()
for which in base ours; do
  read -r pid port < <(start_relay "$which")
  mkfifo "$work/hold-$which"
  "$LOAD" --port "$port" --conns 10000 --idle <"$work/hold-$which" >"$work/idle-$which.out" &
  loader=$!
  exec 4>"$work/hold-$which"
  for _ in $(seq 600); do grep -q ready "$work/idle-$which.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$work/idle-$which.out" || { echo "  $which: idle connections did not all open"; exit 1; }
  sleep 1
  rss[$which]=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  exec 4>&-
  wait "$loader" 2>/dev/null || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "  $which: ${rss[$which]} kB"
done
echo "  memory ours/base = $(ratio "${rss[ours]}" "${rss[base]}")"
