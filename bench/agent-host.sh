#!/usr/bin/env bash
# Output throughput of one agent invocation: a program writing as fast as it can, through its
# pseudo-terminal, the agent host and the relay to a client reading the room socket, beside the
# same bytes read straight from a pipe and from a pseudo-terminal (the kernel's terminal layer is
# the real ceiling) in the same run, the chain and the pseudo-terminal reader taking turns over
# several rounds. Also the agent host's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
server=$BUILD_DIR/apps/server/tessary-server
agent=$BUILD_DIR/apps/agent-host/agent-host
reader=$BUILD_DIR/bench/agent-host/flood-reader
for b in "$server" "$agent" "$reader"; do
  [ -x "$b" ] || { echo "bench/agent-host.sh: $b was not built" >&2; exit 1; }
done
# Enough output that start-up costs vanish; small enough for a shared two-core machine.
MIB=${AGENT_HOST_BENCH_MIB:-64}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Lines of text like a chatty build log: base64 of random bytes, 100 columns.
head -c $((MIB * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 -w 100 > "$work/flood.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"$server" --listen "127.0.0.1:$port" --data-dir "$work/data" --agent-token bench-token --open-rooms bench \
  > "$work/server.log" 2>&1 &
pids+=($!)
cat > "$work/agent.toml" <<TOML
relay_url  = "ws://127.0.0.1:$port/agent/connect"
auth_token = "bench-token"
device_id  = "bench-agent"
join_rooms = ["bench"]

[gate]
rate_per_min  = 100
allowed_paths = ["$work/workspace"]
audit_db      = "$work/audit.db"

[[adapter]]
id          = "flood"
kind        = "cli"
command     = "cat"
args        = ["$work/flood.txt"]
trust_scope = "auto"
TOML
"$agent" start --config "$work/agent.toml" > "$work/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)

python3 - "$port" <<'PY'
import json, sys, time, urllib.request
url = f"http://127.0.0.1:{sys.argv[1]}/api/rooms/bench/adapters"
for _ in range(500):
    try:
        if any(a.get("id") == "flood" for a in json.load(urllib.request.urlopen(url))["adapters"]):
            sys.exit(0)
    except Exception:
        pass
    time.sleep(0.02)
sys.exit("bench/agent-host.sh: the agent host did not come up")
PY

cpu() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat"; }  # user + system seconds
pipe=$(cat "$work/flood.txt" | "$reader" --stdin)
# The raw PTY reader and the whole chain take turns, so that each ratio compares runs under
# the same load; the medians of the rounds are reported.
ROUNDS=${AGENT_HOST_BENCH_ROUNDS:-5}
ptys=() relays=()
agent_cpu0=$(cpu "$agent_pid"); server_cpu0=$(cpu "${pids[0]}")
for _ in $(seq "$ROUNDS"); do
  ptys+=("$("$reader" --pty cat "$work/flood.txt")")
  relays+=("$("$reader" --room "$port" bench "@flood")")
done
agent_cpu=$(python3 -c "print(round(($(cpu "$agent_pid") - $agent_cpu0) / $ROUNDS, 2))")
server_cpu=$(python3 -c "print(round(($(cpu "${pids[0]}") - $server_cpu0) / $ROUNDS, 2))")
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$agent_pid/status")

python3 - "$pipe" "$peak_kib" "$(stat -c %s "$work/flood.txt")" "$agent_cpu" "$server_cpu" \
  "$(IFS=,; echo "[${ptys[*]}]")" "$(IFS=,; echo "[${relays[*]}]")" <<'PY'
import json, statistics, sys
pipe = json.loads(sys.argv[1])
peak_mib, size = int(sys.argv[2]) / 1024, int(sys.argv[3])
ptys, relays = json.loads(sys.argv[6]), json.loads(sys.argv[7])
# The terminal turns each "\n" into "\r\n", so rates count the bytes each reader received.
mb = lambda r: r["bytes"] / r["seconds"] / 1e6
pty, relay = statistics.median(map(mb, ptys)), statistics.median(map(mb, relays))
ratios = [mb(r) / mb(p) for p, r in zip(ptys, relays)]
print(f"{len(ratios)} rounds, medians; {size} bytes of output per run")
print(f"{'cat | pipe reader':44} {mb(pipe):9.1f} MB/s")
print(f"{'cat -> pty -> raw PTY reader':44} {pty:9.1f} MB/s   rounds: {' '.join(f'{mb(p):.0f}' for p in ptys)}")
print(f"{'cat -> pty -> agent-host -> relay -> client':44} {relay:9.1f} MB/s   rounds: {' '.join(f'{mb(r):.0f}' for r in relays)}")
print(f"beside the pipe reader: ratio {relay / mb(pipe):.3f}")
print(f"end to end against the raw PTY reader: ratio {statistics.median(ratios):.3f}   rounds: {' '.join(f'{x:.2f}' for x in ratios)}")
print(f"agent-host peak resident memory under that load: {peak_mib:.1f} MiB")
print(f"CPU seconds per run: agent-host {sys.argv[4]}, relay {sys.argv[5]}")
PY
