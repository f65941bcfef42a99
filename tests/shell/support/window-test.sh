# shellcheck shell=bash
# Set-up shared by the shell scripts that drive a real shell window against a real tessary-server.
# Source it first; it moves to the repository root and defines:
#   root, BUILD_DIR, shell_bin, server_bin  the built programs (stops the script if one is missing)
#   work                                    a temporary directory, removed on exit
#   server_pid                              the server start_server started
#   free_port                               prints a loopback port nothing listens on
#   start_server PORT [ARGS...]             tessary-server on PORT with data in $work/server and its
#                                           log in $work/server.log; returns once it answers. Windows
#                                           started after it (window_env) open against it
#   window_env                              env settings for a shell under Xvfb: no session bus (GTK's
#                                           start-up otherwise waits on desktop portals that a bare
#                                           Xvfb session cannot start) and the file credential store
#   in_xvfb                                 a command (array): "${in_xvfb[@]}" SHELL LOG DRIVER ARGS...
#                                           runs SHELL on its own Xvfb display with its output in LOG,
#                                           and `node DRIVER ARGS...` against it; ends the shell and
#                                           exits with the driver's status. An array, not a function,
#                                           so that env and unshare can run it.
# A script that leaves more behind defines on_exit, which runs before $work is removed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."
root=$PWD
BUILD_DIR=${BUILD_DIR:-build}
shell_bin="$root/$BUILD_DIR/apps/desktop/shell/tessary-desktop"
server_bin="$root/$BUILD_DIR/apps/server/tessary-server"
for bin in "$shell_bin" "$server_bin"; do
  if [ ! -x "$bin" ]; then
    echo "$(basename "$0"): $bin was not built" >&2
    exit 1
  fi
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  if declare -F on_exit >/dev/null; then on_exit; fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/shell/support/server.sh
source "$root/tests/shell/support/server.sh"
# The window opens against this server from its first page: a start-up session check sent to
# the built-in address would find nothing there and end the stored session.
on_server_started() {
  window_env+=(TESSARY_SERVICE_URL="http://127.0.0.1:$1")
}

# shellcheck disable=SC2034 # used by the scripts that source this file
window_env=(TESSARY_CREDENTIAL_STORE=file DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent GTK_A11Y=none)

# shellcheck disable=SC2034,SC2016 # used by the sourcing scripts; expanded by the inner bash
in_xvfb=("$root/tests/shell/support/on-own-display"
  bash -c '"$0" >"$1" 2>&1 & shell=$!; node "${@:2}"; rc=$?; kill $shell; wait $shell; exit $rc')
