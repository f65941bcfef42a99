#!/usr/bin/env bash
# Protocol package speed in both languages, each beside a baseline measured in the same run:
# canonical JSON against the language's ordinary JSON writer, Ed25519 against libsodium (C++) and
# Node's native crypto (TypeScript). Prints operations per second and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
bin="$BUILD_DIR/bench/protocol/bench-protocol"
[ -x "$bin" ] || { echo "bench/protocol.sh: $bin was not built" >&2; exit 1; }
[ -f packages/protocol/ts/dist/index.js ] || { echo "bench/protocol.sh: run npm run build first" >&2; exit 1; }

cpp_json=$("$bin" --benchmark_format=json --benchmark_min_time=0.5 2>/dev/null)
ts_json=$(node bench/protocol/bench.mjs)

CPP="$cpp_json" TS="$ts_json" node --input-type=module -e '
const cpp = {};
for (const b of JSON.parse(process.env.CPP).benchmarks) cpp[b.name] = 1e9 / b.cpu_time; // ns per op
const ts = JSON.parse(process.env.TS);
const rows = [
  ["C++ canonical_json, approval payload", cpp["canonical/approval"], "nlohmann dump", cpp["dump/approval"]],
  ["C++ canonical_json, 10 KB object", cpp["canonical/object_10k"], "nlohmann dump", cpp["dump/object_10k"]],
  ["C++ sign", cpp["sign"], "libsodium sign (key pair precomputed)", cpp["sodium_sign"]],
  ["C++ verify (ZIP 215)", cpp["verify"], "libsodium verify", cpp["sodium_verify"]],
  ["TS canonicalJson, approval payload", ts["canonical/approval"], "JSON.stringify", ts["stringify/approval"]],
  ["TS canonicalJson, 10 KB object", ts["canonical/object_10k"], "JSON.stringify", ts["stringify/object_10k"]],
  ["TS sign", ts["sign"], "node:crypto sign", ts["node_sign"]],
  ["TS verify (ZIP 215)", ts["verify"], "node:crypto verify", ts["node_verify"]],
];
const fmt = (n) => Math.round(n).toLocaleString("en-US").padStart(12);
for (const [name, ops, base, baseOps] of rows) {
  console.log(`${name.padEnd(38)} ${fmt(ops)} ops/s   ${base.padEnd(38)} ${fmt(baseOps)} ops/s   ratio ${(ops / baseOps).toFixed(2)}`);
}
'
