// Canonical JSON, signing and verification of the client's protocol package, each beside a
// baseline run in the same process: JSON.stringify, and Node's native Ed25519.
import { createPrivateKey, createPublicKey, sign as nodeSign, verify as nodeVerify } from "node:crypto";
import { readFileSync } from "node:fs";
import { Ed25519Signer, Ed25519Verifier, canonicalJson } from "../../packages/protocol/ts/dist/index.js";

// Each measurement runs for about this long after a warm-up of the same length.
const MEASURE_MS = 1000;

function opsPerSecond(fn) {
  const run = () => {
    let n = 0;
    const start = performance.now();
    let now = start;
    while (now - start < MEASURE_MS) {
      for (let i = 0; i < 64; i++) fn();
      n += 64;
      now = performance.now();
    }
    return (n * 1000) / (now - start);
  };
  run();
  return run();
}

const fixture = (name) => JSON.parse(readFileSync(new URL(name, import.meta.url), "utf8"));
const results = {};
for (const [label, file] of [["approval", "approval.json"], ["object_10k", "object-10k.json"]]) {
  const value = fixture(file);
  results[`canonical/${label}`] = opsPerSecond(() => canonicalJson(value));
  results[`stringify/${label}`] = opsPerSecond(() => JSON.stringify(value));
}

const seed = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
const message = new TextEncoder().encode(canonicalJson(fixture("approval.json")));
const signer = Ed25519Signer.fromSeed(seed);
const signature = signer.sign(message);
const verifier = Ed25519Verifier.fromPublicKey(signer.publicKey());
// Node's key objects for the same seed: PKCS#8 prefix of an Ed25519 private key, then the seed.
const pkcs8 = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]);
const nodeKey = createPrivateKey({ key: pkcs8, format: "der", type: "pkcs8" });
const nodePublic = createPublicKey(nodeKey);
results["sign"] = opsPerSecond(() => signer.sign(message));
results["node_sign"] = opsPerSecond(() => nodeSign(null, message, nodeKey));
results["verify"] = opsPerSecond(() => verifier.verify(message, signature));
results["node_verify"] = opsPerSecond(() => nodeVerify(null, message, nodePublic, signature));
console.log(JSON.stringify(results));
