// Secrets (session token, remembered password, device seed, adapter keys) by service and account.
//
// In the desktop shell they go through the bridge to the operating system's credential store
// (the Secret Service; an owner-only file where none runs). In a plain browser there is no such
// store: they fall back to an IndexedDB database of this origin. That keeps them out of the
// preference store, but it is weaker: any script running on the origin, a browser extension with
// access to it, or someone with the user's browser profile on disk can read them.
import { openDB, type IDBPDatabase } from "idb";

type Invoke = (cmd: string, payload?: Record<string, unknown>) => Promise<unknown>;

interface BridgeWindow {
  __TESSARY__?: { core?: { invoke?: Invoke } };
  __TESSARY_INTERNALS__?: { invoke?: Invoke };
}

function bridgeInvoke(): Invoke | undefined {
  const w = globalThis as unknown as BridgeWindow;
  return w.__TESSARY__?.core?.invoke ?? w.__TESSARY_INTERNALS__?.invoke;
}

/** Bridge commands fail with a plain text; callers get an Error carrying it unchanged. */
async function callBridge(invoke: Invoke, cmd: string, payload: Record<string, unknown>): Promise<unknown> {
  try {
    return await invoke(cmd, payload);
  } catch (err) {
    throw err instanceof Error ? err : new Error(String(err));
  }
}

// The browser fallback: its own database, apart from the preference store and the chat store.
export const FALLBACK_DB_NAME = "tessary-credentials";
const FALLBACK_STORE = "entries";

let fallbackDb: Promise<IDBPDatabase> | null = null;

function openFallback(): Promise<IDBPDatabase> {
  if (!fallbackDb) {
    fallbackDb = openDB(FALLBACK_DB_NAME, 1, {
      upgrade(db) {
        db.createObjectStore(FALLBACK_STORE);
      },
    }).catch((err: unknown) => {
      fallbackDb = null; // let the next call try again
      throw err;
    });
  }
  return fallbackDb;
}

// An array key keeps "a" + "b:c" apart from "a:b" + "c".
const entryKey = (service: string, account: string) => [service, account];

export async function getCredential(service: string, account: string): Promise<string | null> {
  const invoke = bridgeInvoke();
  if (invoke) {
    const value = await callBridge(invoke, "credential_get", { service, account });
    return typeof value === "string" ? value : null;
  }
  const value: unknown = await (await openFallback()).get(FALLBACK_STORE, entryKey(service, account));
  return typeof value === "string" ? value : null;
}

export async function setCredential(service: string, account: string, value: string): Promise<void> {
  const invoke = bridgeInvoke();
  if (invoke) {
    await callBridge(invoke, "credential_set", { service, account, value });
    return;
  }
  await (await openFallback()).put(FALLBACK_STORE, value, entryKey(service, account));
}

/** Removing an entry that does not exist is no failure. */
export async function deleteCredential(service: string, account: string): Promise<void> {
  const invoke = bridgeInvoke();
  if (invoke) {
    await callBridge(invoke, "credential_delete", { service, account });
    return;
  }
  await (await openFallback()).delete(FALLBACK_STORE, entryKey(service, account));
}

export const credentialStore = {
  get: getCredential,
  set: setCredential,
  delete: deleteCredential,
} as const;

/** Where the desktop shell keeps secrets: the keyring, or its owner-only file and why. */
export type CredentialStoreStatus = { store: "keyring" } | { store: "file"; reason: string; path: string };

/** The shell's answer; null in a plain browser, which has no such choice to report. */
export async function credentialStoreStatus(): Promise<CredentialStoreStatus | null> {
  const invoke = bridgeInvoke();
  if (!invoke) return null;
  return (await callBridge(invoke, "credential_store_status", {})) as CredentialStoreStatus;
}
