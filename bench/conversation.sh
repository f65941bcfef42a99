#!/usr/bin/env bash
# Conversation view in Chromium: route change to a drawn room with 10,000 stored messages
# beside an empty room, and frame times while 100 messages per second arrive beside idle frames.
set -euo pipefail
cd "$(dirname "$0")/.."
npx vite build --config bench/conversation/vite.config.ts >/dev/null
node bench/conversation/run.mjs build/bench-conversation
