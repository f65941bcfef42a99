#!/usr/bin/env bash
# First load in Chromium: the client's entry script (gzip size) and the time from navigation to
# the first paint of the room list for a signed-in user, beside a bare page that loads React alone
# and draws a list of the same shape, measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${BUILD_DIR:-build}/bench-first-load"
(cd apps/desktop && npx vite build --logLevel warn --sourcemap false --outDir "../../$out/app" --emptyOutDir)
npx vite build --config bench/first-load/vite.config.ts
node bench/first-load/run.mjs "$out/app" "$out/bare"
