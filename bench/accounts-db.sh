#!/usr/bin/env bash
# Account store on PostgreSQL against SQLite in the same run: one node each, the same session
# reads and profile writes from 16 concurrent clients; medians of alternating rounds and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
server=$BUILD_DIR/apps/server/tessary-server
[ -x "$server" ] || { echo "bench/accounts-db.sh: $server was not built" >&2; exit 1; }
TESSARY_SERVER_BIN=$(realpath "$server") node bench/accounts-db/measure.mjs
