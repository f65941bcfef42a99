#!/usr/bin/env bash
# A room full of agent runs in Chromium: 5,000 stored chat messages with 300 finished runs of
# 200 KB coloured output each, beside the same messages alone: time to open and to scroll from
# the end to the top, JS heap, and the number of live terminal widgets while scrolling.
set -euo pipefail
cd "$(dirname "$0")/.."
npx vite build --config bench/agent-runs/vite.config.ts >/dev/null
node bench/agent-runs/run.mjs build/bench-agent-runs
