#!/usr/bin/env bash
# Message search in Chromium: time to the first results and to the end of a full scan over
# 50,000 stored messages in 20 rooms, beside a plain IndexedDB cursor over the same records.
set -euo pipefail
cd "$(dirname "$0")/.."
npx vite build --config bench/search/vite.config.ts >/dev/null
node bench/search/run.mjs build/bench-search
