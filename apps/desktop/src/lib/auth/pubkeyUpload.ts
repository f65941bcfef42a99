import { uploadMyPubkey } from "./authApi";

/**
 * The device key last registered, per account: a JSON object from account id to the key's base64.
 * One device key serves every account signed in on the device, and each account must register it.
 * An older client kept a bare base64 text, read as the key of whichever account asks first.
 * Cleared at sign-out and after a failed start-up check.
 */
export const PUBKEY_UPLOADED_KEY = "tessary.pubkey_uploaded";

type UploadedKeys = Record<string, string>;

const registeredListeners = new Set<() => void>();

/** Calls `listener` each time this device's key has just been registered; returns the unsubscribe. */
export function onPubkeyRegistered(listener: () => void): () => void {
  registeredListeners.add(listener);
  return () => registeredListeners.delete(listener);
}

export function clearPubkeyUploaded(): void {
  try {
    localStorage.removeItem(PUBKEY_UPLOADED_KEY);
  } catch {
    // an unreadable store simply means the key is uploaded again next time
  }
}

function readUploadedKeys(accountId: string): UploadedKeys {
  let raw: string | null;
  try {
    raw = localStorage.getItem(PUBKEY_UPLOADED_KEY);
  } catch {
    return {};
  }
  if (raw === null) return {};
  if (!raw.startsWith("{")) return { [accountId]: raw };
  try {
    const parsed: unknown = JSON.parse(raw);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter((e): e is [string, string] => typeof e[1] === "string"));
  } catch {
    return {};
  }
}

/** Base64 of the device key registered for the account, or null. */
export function readPubkeyUploaded(accountId: string): string | null {
  return readUploadedKeys(accountId)[accountId] ?? null;
}

function writePubkeyUploaded(accountId: string, b64: string): void {
  localStorage.setItem(PUBKEY_UPLOADED_KEY, JSON.stringify({ ...readUploadedKeys(accountId), [accountId]: b64 }));
}

/**
 * Registers this device's public key for the account `accountId`, signed in with `session`,
 * unless that key was registered for it already. Never fails: a failure is logged and retried at the next sign-in.
 * `stillCurrent` guards the flag: an upload that finishes after a sign-out must not mark the
 * key as registered, or the next account would never get it.
 */
export async function ensurePubkeyUploaded(session: string, accountId: string, stillCurrent: () => boolean): Promise<void> {
  try {
    // The key code (and its crypto) is fetched here, after the first screen, not with it.
    const { bytesToBase64, defaultDeviceLabel, ensureIdentityKey } = await import("../identityKey");
    const { publicKey } = await ensureIdentityKey();
    const b64 = bytesToBase64(publicKey);
    const registered = readPubkeyUploaded(accountId);
    // An older client's bare flag now belongs to this account, and to no later one.
    if (registered !== null) writePubkeyUploaded(accountId, registered);
    if (registered === b64) return;
    await uploadMyPubkey(session, b64, defaultDeviceLabel());
    if (!stillCurrent()) return;
    writePubkeyUploaded(accountId, b64);
    for (const listener of [...registeredListeners]) listener();
  } catch (err) {
    console.warn("[F3] pubkey upload failed (will retry next login):", err);
  }
}
