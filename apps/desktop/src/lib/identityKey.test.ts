import { Ed25519Verifier } from "@tessary/protocol";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type IdentityModule = typeof import("./identityKey");

// A fake credential store behind the bridge, surviving "restarts" of the client modules.
const entries = new Map<string, string>();
const calls: string[] = [];
let failWith: string | null = null;

async function invoke(cmd: string, payload?: Record<string, unknown>): Promise<unknown> {
  calls.push(cmd);
  if (failWith) throw failWith;
  const key = `${String(payload?.service)}/${String(payload?.account)}`;
  if (cmd === "credential_get") return entries.get(key) ?? null;
  if (cmd === "credential_set") entries.set(key, String(payload?.value));
  if (cmd === "credential_delete") entries.delete(key);
  return null;
}

const SEED_KEY = "tessary-identity/seed";

/** A fresh copy of the modules, as after a restart of the shell. */
async function freshModule(): Promise<IdentityModule> {
  vi.resetModules();
  return import("./identityKey");
}

beforeEach(() => {
  entries.clear();
  calls.length = 0;
  failWith = null;
  (window as unknown as Record<string, unknown>).__TESSARY__ = { core: { invoke } };
});

afterEach(() => {
  delete (window as unknown as Record<string, unknown>).__TESSARY__;
  vi.unstubAllGlobals();
});

describe("ensureIdentityKey", () => {
  it("creates and stores a 32-byte seed on first use, then serves the cached pair", async () => {
    const { ensureIdentityKey, base64ToBytes } = await freshModule();
    const first = await ensureIdentityKey();
    expect(first.publicKey).toHaveLength(32);
    expect(base64ToBytes(entries.get(SEED_KEY)!)).toHaveLength(32);
    const callsAfterFirst = calls.length;
    const again = await ensureIdentityKey();
    expect(again.signer).toBe(first.signer);
    expect(again.publicKey).toEqual(first.publicKey);
    expect(calls.length).toBe(callsAfterFirst);

    // A caller that scribbles on its copy changes nobody else's.
    const kept = first.publicKey.slice();
    again.publicKey.fill(0);
    expect((await ensureIdentityKey()).publicKey).toEqual(kept);
    expect(first.publicKey).toEqual(kept);

    const message = new TextEncoder().encode("approve");
    expect(Ed25519Verifier.fromPublicKey(first.publicKey).verify(message, first.signer.sign(message))).toBe(true);
  });

  it("joins concurrent first calls into one load and one seed", async () => {
    const { ensureIdentityKey } = await freshModule();
    const keys = await Promise.all([ensureIdentityKey(), ensureIdentityKey(), ensureIdentityKey()]);
    expect(calls.filter((c) => c === "credential_set")).toHaveLength(1);
    expect(keys[1]!.signer).toBe(keys[0]!.signer);
    expect(keys[2]!.publicKey).toEqual(keys[0]!.publicKey);
    keys[1]!.publicKey[0]! ^= 0xff;
    expect(keys[2]!.publicKey).toEqual(keys[0]!.publicKey);
  });

  it("derives the same public key after a restart", async () => {
    const before = await (await freshModule()).ensureIdentityKey();
    const after = await (await freshModule()).ensureIdentityKey();
    expect(after.publicKey).toEqual(before.publicKey);
    expect(calls.filter((c) => c === "credential_set")).toHaveLength(1);
  });

  it("gives a new key after resetIdentityKey", async () => {
    const { ensureIdentityKey, resetIdentityKey } = await freshModule();
    const before = await ensureIdentityKey();
    await resetIdentityKey();
    expect(entries.has(SEED_KEY)).toBe(false);
    const after = await ensureIdentityKey();
    expect(after.publicKey).not.toEqual(before.publicKey);
    expect(entries.has(SEED_KEY)).toBe(true);
  });

  it("keeps a reset from being undone by a load that started before it", async () => {
    const { ensureIdentityKey, resetIdentityKey } = await freshModule();
    const early = ensureIdentityKey();
    await resetIdentityKey();
    const later = await ensureIdentityKey();
    expect(later.publicKey).not.toEqual((await early).publicKey);
  });

  it.each([
    ["31 bytes", btoa("x".repeat(31))],
    ["33 bytes", btoa("x".repeat(33))],
    ["no bytes", ""],
  ])("fails every time on a stored seed of %s and never replaces it", async (_, stored) => {
    entries.set(SEED_KEY, stored);
    const { ensureIdentityKey } = await freshModule();
    await expect(ensureIdentityKey()).rejects.toThrow(new Error("seed must be 32 bytes"));
    await expect(ensureIdentityKey()).rejects.toThrow("seed must be 32 bytes");
    expect(entries.get(SEED_KEY)).toBe(stored);
    expect(calls).not.toContain("credential_set");
  });

  it("treats an entry that is not base64 as absent", async () => {
    entries.set(SEED_KEY, "not base64!");
    const { ensureIdentityKey, base64ToBytes } = await freshModule();
    await ensureIdentityKey();
    expect(base64ToBytes(entries.get(SEED_KEY)!)).toHaveLength(32);
  });

  it("fails with the store's error, caches nothing, and tries again on the next call", async () => {
    failWith = "The name org.freedesktop.secrets was not provided";
    const { ensureIdentityKey } = await freshModule();
    await expect(ensureIdentityKey()).rejects.toThrow(new Error(failWith));
    failWith = null;
    const key = await ensureIdentityKey();
    expect(key.publicKey).toHaveLength(32);
  });

  it("keeps the seed out of the preference store in a plain browser", async () => {
    delete (window as unknown as Record<string, unknown>).__TESSARY__;
    const { ensureIdentityKey } = await freshModule();
    const first = await ensureIdentityKey();
    expect(localStorage.length).toBe(0);
    const again = await (await freshModule()).ensureIdentityKey();
    expect(again.publicKey).toEqual(first.publicKey);
  });
});

describe("base64", () => {
  it("writes a public key as 44 characters ending in one '='", async () => {
    const { bytesToBase64, base64ToBytes } = await freshModule();
    const key = new Uint8Array(32).map((_, i) => i * 8 + 3);
    const text = bytesToBase64(key);
    expect(text).toHaveLength(44);
    expect(text).toMatch(/[^=]=$/);
    expect(base64ToBytes(text)).toEqual(key);
    expect(bytesToBase64(new Uint8Array([0xfb, 0xff]))).toBe("+/8=");
  });

  it.each(["abc", "ab=c", "a-b_", "YQ", " YQ==", "YQ==="])("refuses %j", async (text) => {
    const { base64ToBytes } = await freshModule();
    expect(() => base64ToBytes(text)).toThrow("invalid base64");
  });
});

describe("defaultDeviceLabel", () => {
  it("joins the platform and a short base-36 suffix", async () => {
    vi.stubGlobal("navigator", { platform: "Linux x86_64" });
    const { defaultDeviceLabel } = await freshModule();
    const labels = [defaultDeviceLabel(), defaultDeviceLabel()];
    for (const label of labels) expect(label).toMatch(/^Linux x86_64 · [0-9a-z]{0,4}$/);
  });

  it("says Web when the platform is unknown", async () => {
    vi.stubGlobal("navigator", { platform: "" });
    const { defaultDeviceLabel } = await freshModule();
    expect(defaultDeviceLabel()).toMatch(/^Web · [0-9a-z]{0,4}$/);
  });
});
