#!/usr/bin/env bash
# Room engine in Chromium: opening a room with 10,000 stored events beside a raw IndexedDB
# read, and agent output dispatch beside plain base64 + TextDecoder, measured in one run.
set -euo pipefail
cd "$(dirname "$0")/.."
npx rolldown -c bench/engine/rolldown.config.mjs --logLevel silent >/dev/null
node bench/engine/run.mjs build/bench-engine/page.js
