#!/usr/bin/env bash
# Terminal block in Chromium: sustained agent output from a scripted agent host through a real
# tessary-server, the room engine, the message list and the terminal block, beside the terminal
# widget's own write rate for the same text in the same page.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
npx vite build --config bench/terminal/vite.config.ts >/dev/null
node bench/terminal/run.mjs "$BUILD_DIR/bench-terminal" "$BUILD_DIR/apps/server/tessary-server"
