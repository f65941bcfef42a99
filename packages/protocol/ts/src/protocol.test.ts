import { execFileSync, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  Ed25519Signer,
  Ed25519Verifier,
  TextBodySchema,
  bytesToHex,
  canonicalJson,
  hexToBytes,
} from "./index.js";

describe("canonicalJson", () => {
  it.each([NaN, Infinity, -Infinity])("refuses %s anywhere in the value", (n) => {
    expect(() => canonicalJson(n)).toThrow("non-finite number");
    expect(() => canonicalJson({ a: [1, { b: n }] })).toThrow("non-finite number");
  });

  it("fails on an undefined member instead of dropping it", () => {
    expect(() => canonicalJson({ a: 1, b: undefined })).toThrow(
      new Error("unsupported value type: undefined"),
    );
    expect(() => canonicalJson([undefined])).toThrow("unsupported value type: undefined");
  });

  it.each([
    [() => 1, "function"],
    [Symbol("s"), "symbol"],
    [10n, "bigint"],
    [new Date(0), "Date"],
    [new Uint8Array(2), "Uint8Array"],
    [new Map(), "Map"],
  ])("names the unsupported type of %s", (value, name) => {
    expect(() => canonicalJson({ v: value })).toThrow(new Error(`unsupported value type: ${name}`));
  });

  it("accepts objects without a prototype and lone surrogates built in code", () => {
    const bare = Object.create(null) as Record<string, unknown>;
    bare.b = "\ud800";
    bare.a = "\udc00\ud83d\ude00";
    expect(canonicalJson(bare)).toBe('{"a":"\\udc00\u{1f600}","b":"\\ud800"}');
  });
});

describe("schemas", () => {
  it("report a standalone check at the root path", () => {
    const result = TextBodySchema.safeParse({ mentions: "x" });
    expect(result.success).toBe(false);
    if (!result.success) {
      expect(result.error.message).toBe("$.content: required; $.mentions: expected list");
    }
  });
});

describe("Ed25519", () => {
  it.each([0, 31, 33])("refuses a seed of %i bytes", (n) => {
    expect(() => Ed25519Signer.fromSeed(new Uint8Array(n))).toThrow(new Error("seed must be 32 bytes"));
  });

  it("refuses a public key of the wrong length", () => {
    expect(() => Ed25519Verifier.fromPublicKey(new Uint8Array(33))).toThrow(
      new Error("public key must be 32 bytes"),
    );
  });

  it("signs deterministically, verifies, and rejects tampering without throwing", () => {
    const signer = Ed25519Signer.fromSeed(new Uint8Array(32).fill(9));
    const message = new TextEncoder().encode(canonicalJson({ decision: "approve" }));
    const signature = signer.sign(message);
    expect(signer.sign(message)).toEqual(signature);
    const verifier = Ed25519Verifier.fromPublicKey(signer.publicKey());
    expect(verifier.verify(message, signature)).toBe(true);
    const flippedMessage = Uint8Array.from(message);
    flippedMessage[0]! ^= 1;
    expect(verifier.verify(flippedMessage, signature)).toBe(false);
    const flippedS = Uint8Array.from(signature);
    flippedS[50]! ^= 1;
    expect(verifier.verify(message, flippedS)).toBe(false);
    expect(verifier.verify(message, signature.subarray(0, 63))).toBe(false);
  });

  it("does not expose the seed", () => {
    const signer = Ed25519Signer.fromSeed(new Uint8Array(32).fill(1));
    expect(Object.keys(signer)).toEqual([]);
    expect(JSON.stringify(signer)).toBe("{}");
  });
});

describe("hex", () => {
  it("converts both ways, either case, empty text included", () => {
    expect(hexToBytes("")).toEqual(new Uint8Array());
    expect(hexToBytes("00FFa0")).toEqual(hexToBytes("00ffA0"));
    expect(bytesToHex(hexToBytes("00FFa0"))).toBe("00ffa0");
  });

  it("refuses odd lengths and non-hex characters", () => {
    expect(() => hexToBytes("abc")).toThrow(new Error("odd hex length"));
    expect(() => hexToBytes("0x")).toThrow(new Error("invalid hex digit"));
  });
});

// The C++ tool is built by `make build` (into BUILD_DIR, relative to the repository root); a bare
// client checkout has no native build.
const repoRoot = fileURLToPath(new URL("../../../../", import.meta.url));
const tool = resolve(repoRoot, process.env.BUILD_DIR ?? "build", "packages/protocol/cpp/tessary-protocol");
const haveTool = existsSync(tool);
// `make test` builds the tool first and sets TESSARY_REQUIRE_NATIVE: there a missing tool is a
// failure, not a reason to skip.
const toolRequired = process.env.TESSARY_REQUIRE_NATIVE === "1";
if (!haveTool && !toolRequired) console.warn(`[protocol] ${tool} not built: skipping the cross-language checks`);

it.runIf(toolRequired)("has the C++ tool to check against", () => {
  expect(existsSync(tool), `${tool} is missing`).toBe(true);
});

describe.skipIf(!haveTool)("agreement with the C++ implementation", () => {
  const payload = {
    version: 1,
    invocation_id: "inv_1",
    caller_user_id: "usr_1",
    room_id: "room_\u4e2d",
    adapter_id: "claude",
    prompt_sha256: "ab".repeat(32),
    decision: "approve",
    ts: 1_700_000_000_000,
    extra: ["\ud800", -0, 1e21, 1e-7, { "\ue000": 1, "\u{10000}": 2 }],
  };
  const text = canonicalJson(payload);
  const bytes = new TextEncoder().encode(text);
  const seed = new Uint8Array(32).map((_, i) => i * 7);

  it("writes the same canonical text", () => {
    expect(execFileSync(tool, ["canonical"], { input: JSON.stringify(payload) }).toString()).toBe(text);
  });

  it("verifies signatures made here", () => {
    const signer = Ed25519Signer.fromSeed(seed);
    const args = ["verify", bytesToHex(signer.publicKey()), bytesToHex(signer.sign(bytes))];
    expect(spawnSync(tool, args, { input: bytes }).status).toBe(0);
    const other = new TextEncoder().encode(text.replace("approve", "reject"));
    expect(spawnSync(tool, args, { input: other }).status).toBe(1);
  });

  it("makes signatures that verify here", () => {
    const signature = execFileSync(tool, ["sign", bytesToHex(seed)], { input: bytes }).toString().trim();
    const signer = Ed25519Signer.fromSeed(seed);
    expect(signature).toBe(bytesToHex(signer.sign(bytes)));
    const verifier = Ed25519Verifier.fromPublicKey(signer.publicKey());
    expect(verifier.verify(bytes, hexToBytes(signature))).toBe(true);
  });
});
