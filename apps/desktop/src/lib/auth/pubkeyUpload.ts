import { uploadMyPubkey } from "./authApi";
import { bytesToBase64, defaultDeviceLabel, ensureIdentityKey } from "../identityKey";

/** Base64 of the device key last registered; cleared at sign-out and after a failed start-up check. */
export const PUBKEY_UPLOADED_KEY = "tessary.pubkey_uploaded";

export function clearPubkeyUploaded(): void {
  try {
    localStorage.removeItem(PUBKEY_UPLOADED_KEY);
  } catch {
    // an unreadable store simply means the key is uploaded again next time
  }
}

function readPubkeyUploaded(): string | null {
  try {
    return localStorage.getItem(PUBKEY_UPLOADED_KEY);
  } catch {
    return null;
  }
}

/**
 * Registers this device's public key for the account signed in with `session`, unless that key
 * was registered already. Never fails: a failure is logged and retried at the next sign-in.
 * `stillCurrent` guards the flag: an upload that finishes after a sign-out must not mark the
 * key as registered, or the next account would never get it.
 */
export async function ensurePubkeyUploaded(session: string, stillCurrent: () => boolean): Promise<void> {
  try {
    const { publicKey } = await ensureIdentityKey();
    const b64 = bytesToBase64(publicKey);
    if (readPubkeyUploaded() === b64) return;
    await uploadMyPubkey(session, b64, defaultDeviceLabel());
    if (stillCurrent()) localStorage.setItem(PUBKEY_UPLOADED_KEY, b64);
  } catch (err) {
    console.warn("[F3] pubkey upload failed (will retry next login):", err);
  }
}
