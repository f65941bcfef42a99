// The shared vectors: the C++ implementation passes the same files.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  BODY_SCHEMAS,
  BlockSchema,
  Ed25519Signer,
  Ed25519Verifier,
  bytesToHex,
  canonicalJson,
  hexToBytes,
  isKnownBlockType,
  parseBody,
  ValidationError,
  type Schema,
} from "./index.js";

function load<T>(name: string): T {
  return JSON.parse(readFileSync(new URL(`../../vectors/${name}`, import.meta.url), "utf8")) as T;
}

interface CanonicalCase {
  name: string;
  input: string;
  canonical?: string;
  error?: string;
}

interface SignCase {
  name: string;
  seed: string;
  message: string;
  public_key: string;
  signature: string;
}

interface VerifyCase {
  name: string;
  public_key: string;
  message: string;
  signature: string;
  valid: boolean;
}

type Outcome = { result: unknown } | { violations: string[] };

interface BlockCase {
  name: string;
  input: unknown;
  envelope: Outcome;
  body?: Outcome;
}

function violationsOf(error: unknown): string[] {
  if (!(error instanceof ValidationError)) throw error;
  return error.issues.map((issue) => `${issue.path}: ${issue.message}`);
}

describe("canonical JSON vectors", () => {
  const { cases } = load<{ cases: CanonicalCase[] }>("canonical-json.json");
  it.each(cases)("$name", (c) => {
    const value: unknown = JSON.parse(c.input);
    if (c.error !== undefined) {
      expect(() => canonicalJson(value)).toThrow(new Error(c.error));
    } else {
      expect(canonicalJson(value)).toBe(c.canonical);
    }
  });
});

describe("Ed25519 vectors", () => {
  const { sign, verify } = load<{ sign: SignCase[]; verify: VerifyCase[] }>("ed25519.json");
  it.each(sign)("signs $name", (c) => {
    const signer = Ed25519Signer.fromSeed(hexToBytes(c.seed));
    expect(bytesToHex(signer.publicKey())).toBe(c.public_key);
    expect(bytesToHex(signer.sign(hexToBytes(c.message)))).toBe(c.signature);
  });
  it.each(verify)("verifies $name", (c) => {
    const verifier = Ed25519Verifier.fromPublicKey(hexToBytes(c.public_key));
    expect(verifier.verify(hexToBytes(c.message), hexToBytes(c.signature))).toBe(c.valid);
  });
});

describe("block vectors", () => {
  const { cases } = load<{ cases: BlockCase[] }>("blocks.json");
  it.each(cases)("$name", (c) => {
    const envelope = BlockSchema.safeParse(c.input);
    if ("violations" in c.envelope) {
      expect(envelope.success).toBe(false);
      if (!envelope.success) expect(violationsOf(envelope.error)).toEqual(c.envelope.violations);
      return;
    }
    if (!envelope.success) throw envelope.error;
    expect(envelope.data).toEqual(c.envelope.result);
    const block = envelope.data;
    if (c.body === undefined) {
      expect(isKnownBlockType(block.type)).toBe(false);
      return;
    }
    const type = block.type;
    if (!isKnownBlockType(type)) throw new Error(`unexpected type ${type}`);
    const schema: Schema<unknown> = BODY_SCHEMAS[type];
    const expected = c.body;
    const run = () => parseBody(block, schema);
    if ("violations" in expected) {
      let caught: unknown;
      try {
        run();
      } catch (error) {
        caught = error;
      }
      expect(violationsOf(caught)).toEqual(expected.violations);
    } else {
      expect(run()).toEqual(expected.result);
    }
  });
});
