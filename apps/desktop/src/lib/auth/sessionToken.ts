import { deleteCredential, getCredential, setCredential } from "../credentialStore";

// The session token lives in the credential store, never in the preference store.
const SESSION_SERVICE = "tessary.session";
const SESSION_ACCOUNT = "default";

export const readStoredSession = (): Promise<string | null> => getCredential(SESSION_SERVICE, SESSION_ACCOUNT);
export const writeStoredSession = (token: string): Promise<void> => setCredential(SESSION_SERVICE, SESSION_ACCOUNT, token);
export const removeStoredSession = (): Promise<void> => deleteCredential(SESSION_SERVICE, SESSION_ACCOUNT);
