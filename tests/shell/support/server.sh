# shellcheck shell=bash
# A real tessary-server for the window tests and the benches that drive a real window.
# Source it after setting server_bin and work; it defines:
#   free_port                   prints a loopback port nothing listens on
#   start_server PORT [ARGS...] tessary-server on PORT with data in $work/server and its log in
#                               $work/server.log; sets server_pid, calls on_server_started PORT
#                               when the sourcing script defines it, and returns once it answers
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start_server() {
  local port=$1
  shift
  "$server_bin" --listen "127.0.0.1:$port" --data-dir "$work/server" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  if declare -F on_server_started >/dev/null; then on_server_started "$port"; fi
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/rooms/x/adapters" && return
    sleep 0.1
  done
}
