// The device's Ed25519 identity key: created on first use, kept in the credential store, shared by
// every account that signs in on this device. The seed never leaves this module.
import { Ed25519Signer } from "@tessary/protocol";
import { deleteCredential, getCredential, setCredential } from "./credentialStore";

export const IDENTITY_SERVICE = "tessary-identity";
export const IDENTITY_ACCOUNT = "seed";
const SEED_BYTES = 32;
// Enough to keep apart the labels of a user's devices on the same platform.
const LABEL_SUFFIX_LENGTH = 4;

export interface IdentityKey {
  signer: Ed25519Signer;
  publicKey: Uint8Array;
}

let cached: IdentityKey | null = null;
// The one load in flight: concurrent first callers share it, so only one seed is ever created.
let loading: Promise<IdentityKey> | null = null;
// Bumped by a reset so that a load started before it cannot fill the cache afterwards.
let generation = 0;

/** Standard base64 (with + and /, padded). */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The inverse of bytesToBase64; throws "invalid base64" for anything else. */
export function base64ToBytes(text: string): Uint8Array {
  if (!BASE64.test(text)) throw new Error("invalid base64");
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function readSeed(stored: string | null): Uint8Array | null {
  if (stored === null) return null;
  try {
    return base64ToBytes(stored);
  } catch {
    return null; // unreadable as bytes: treated as absent
  }
}

async function load(): Promise<IdentityKey> {
  let seed = readSeed(await getCredential(IDENTITY_SERVICE, IDENTITY_ACCOUNT));
  if (!seed) {
    seed = crypto.getRandomValues(new Uint8Array(SEED_BYTES));
    await setCredential(IDENTITY_SERVICE, IDENTITY_ACCOUNT, bytesToBase64(seed));
  }
  try {
    // A stored seed of the wrong length fails here, every time, and is never replaced.
    const signer = Ed25519Signer.fromSeed(seed);
    return { signer, publicKey: signer.publicKey() };
  } finally {
    seed.fill(0); // the signer keeps its own copy
  }
}

/** Each caller gets its own copy of the public key: one that changes its bytes harms nobody else. */
function handOut(key: IdentityKey): IdentityKey {
  return { signer: key.signer, publicKey: key.publicKey.slice() };
}

/** The device key pair, loaded or created on first use; fails when the credential store does. */
export function ensureIdentityKey(): Promise<IdentityKey> {
  if (cached) return Promise.resolve(handOut(cached));
  if (!loading) {
    const started = generation;
    const current = load().then((key) => {
      if (started === generation) cached = key;
      return key;
    });
    loading = current;
    const clear = () => {
      if (loading === current) loading = null;
    };
    current.then(clear, clear);
  }
  return loading.then(handOut);
}

/** Deletes the stored seed; once that succeeds, the next ensureIdentityKey creates a new key. */
export async function resetIdentityKey(): Promise<void> {
  // Let a load in flight finish first, so that a seed it creates is the one deleted here.
  await loading?.catch(() => undefined);
  await deleteCredential(IDENTITY_SERVICE, IDENTITY_ACCOUNT);
  generation++;
  cached = null;
  loading = null;
}

function platformName(): string {
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined;
  return nav?.userAgentData?.platform || nav?.platform || "Web";
}

/** "<platform> · <up to four base-36 characters>", made anew for each registration. */
export function defaultDeviceLabel(): string {
  const suffix = Math.random().toString(36).slice(2, 2 + LABEL_SUFFIX_LENGTH);
  return `${platformName()} · ${suffix}`;
}
