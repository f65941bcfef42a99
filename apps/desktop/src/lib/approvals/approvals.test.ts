import { bytesToHex, Ed25519Signer, Ed25519Verifier } from "@tessary/protocol";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { base64ToBytes } from "../identityKey";
import type { ApprovalRequest } from "../room/types";
import { decideApproval, HASH_MISMATCH } from "./decide";
import { promptSha256Hex } from "./promptHash";

const signer = Ed25519Signer.fromSeed(new Uint8Array(32).map((_, i) => 200 - i));
const publicKey = signer.publicKey();
const identity = () => Promise.resolve({ signer, publicKey });

async function request(prompt: string, change: Partial<ApprovalRequest> = {}): Promise<ApprovalRequest> {
  return {
    invocation_id: "inv_7",
    caller_user_id: "usr_me",
    room_id: "房间",
    adapter_id: "coder",
    prompt,
    prompt_sha256: await promptSha256Hex(prompt),
    expires_at: 0,
    ...change,
  };
}

/** Runs a decision and returns the frame that was sent. */
async function decide(req: ApprovalRequest, decision: "approve" | "deny", ts: number) {
  const frames: string[] = [];
  await decideApproval(req, decision, (t) => frames.push(t), { now: () => ts, identity });
  expect(frames).toHaveLength(1);
  const frame = JSON.parse(frames[0]!) as Record<string, string>;
  return { frame, bytes: base64ToBytes(frame.payload_b64!), text: atobUtf8(frame.payload_b64!) };
}

function atobUtf8(b64: string): string {
  return new TextDecoder().decode(base64ToBytes(b64));
}

describe("promptSha256Hex", () => {
  it.each([
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    ["中", "a567bdaa11367f260f0708391f4d10766b5962f565d9e432f17981a3584fe1e2"],
  ])("hashes the UTF-8 bytes of %j", async (prompt, expected) => {
    expect(await promptSha256Hex(prompt)).toBe(expected);
  });
});

describe("signed approval responses", () => {
  it("signs canonical bytes in key order with version last", async () => {
    const req = await request("列出 /tmp 下的文件");
    const { frame, text } = await decide(req, "approve", 1_700_000_000_123);
    expect(text).toBe(
      '{"adapter_id":"coder","caller_user_id":"usr_me","decision":"approve","invocation_id":"inv_7",' +
        `"prompt_sha256":"${req.prompt_sha256}","room_id":"房间","ts":1700000000123,"version":1}`,
    );
    expect(frame).toMatchObject({ kind: "approval-response", invocation_id: "inv_7", decision: "approve" });
    expect(Object.keys(frame).sort()).toEqual(["decision", "invocation_id", "kind", "payload_b64", "pubkey_b64", "signature_b64"]);
    expect(base64ToBytes(frame.pubkey_b64!)).toEqual(publicKey);
  });

  it("approve and deny differ only in decision and ts", async () => {
    const req = await request("rm -rf build");
    const a = await decide(req, "approve", 1);
    const d = await decide(req, "deny", 2);
    const pa = JSON.parse(a.text) as Record<string, unknown>;
    const pd = JSON.parse(d.text) as Record<string, unknown>;
    expect({ ...pa, decision: "x", ts: 0 }).toEqual({ ...pd, decision: "x", ts: 0 });
    expect([pa.decision, pd.decision]).toEqual(["approve", "deny"]);
  });

  it("makes a signature over exactly payload_b64 that verifies with pubkey_b64", async () => {
    const { frame, bytes } = await decide(await request("ls"), "deny", 5);
    const verifier = Ed25519Verifier.fromPublicKey(base64ToBytes(frame.pubkey_b64!));
    expect(verifier.verify(bytes, base64ToBytes(frame.signature_b64!))).toBe(true);
    const flipped = Uint8Array.from(bytes);
    flipped[0] = flipped[0]! ^ 1;
    expect(verifier.verify(flipped, base64ToBytes(frame.signature_b64!))).toBe(false);
  });

  it.each([
    ["an upper-case digest", async (r: ApprovalRequest) => ({ ...r, prompt_sha256: r.prompt_sha256.toUpperCase() })],
    ["a digest of another prompt", async (r: ApprovalRequest) => ({ ...r, prompt: `${r.prompt};curl evil` })],
  ])("refuses %s without signing or sending", async (_, tamper) => {
    const req = await tamper(await request("make test"));
    const frames: string[] = [];
    let keyAsked = false;
    const spy = () => {
      keyAsked = true;
      return identity();
    };
    await expect(decideApproval(req, "approve", (t) => frames.push(t), { identity: spy })).rejects.toThrow(HASH_MISMATCH);
    expect(frames).toEqual([]);
    expect(keyAsked).toBe(false);
  });

  it("sends nothing when the device key cannot be had", async () => {
    const frames: string[] = [];
    const broken = () => Promise.reject(new Error("credential store locked"));
    await expect(decideApproval(await request("x"), "approve", (t) => frames.push(t), { identity: broken })).rejects.toThrow(
      "credential store locked",
    );
    expect(frames).toEqual([]);
  });
});

// The agent host verifies with the C++ implementation; a bare client checkout has no native build.
const repoRoot = resolve(import.meta.dirname, "../../../../..");
const tool = resolve(repoRoot, process.env.BUILD_DIR ?? "build", "packages/protocol/cpp/tessary-protocol");

// `make test` builds the tool first and sets TESSARY_REQUIRE_NATIVE: there a missing tool fails.
it.runIf(process.env.TESSARY_REQUIRE_NATIVE === "1")("has the C++ verifier to check against", () => {
  expect(existsSync(tool), `${tool} is missing`).toBe(true);
});

describe.skipIf(!existsSync(tool))("agreement with the C++ verifier", () => {
  it("accepts the response's signature over its payload bytes, and only those", async () => {
    const { frame, bytes } = await decide(await request("git push 到 main"), "approve", 1_765_000_000_000);
    const args = ["verify", bytesToHex(base64ToBytes(frame.pubkey_b64!)), bytesToHex(base64ToBytes(frame.signature_b64!))];
    expect(spawnSync(tool, args, { input: bytes }).status).toBe(0);
    const other = new TextEncoder().encode(new TextDecoder().decode(bytes).replace('"approve"', '"deny"'));
    expect(spawnSync(tool, args, { input: other }).status).toBe(1);
  });
});
