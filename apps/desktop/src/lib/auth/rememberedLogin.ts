import { deleteCredential, getCredential, setCredential } from "../credentialStore";

// The address is not a secret and lives in the preference store; the password only in the credential store.
export const LOGIN_EMAIL_KEY = "tessary.login.email";
const PASSWORD_SERVICE = "tessary.login.password";
const PASSWORD_ACCOUNT = "default";

export function readRememberedEmail(): string {
  try {
    return localStorage.getItem(LOGIN_EMAIL_KEY) ?? "";
  } catch {
    return "";
  }
}

export async function readRememberedPassword(): Promise<string> {
  try {
    return (await getCredential(PASSWORD_SERVICE, PASSWORD_ACCOUNT)) ?? "";
  } catch (err) {
    console.warn("[auth] could not read the remembered password:", err);
    return "";
  }
}

/** After a successful sign-in: keep exactly what the boxes ask for, forget the rest. */
export async function saveRememberedLogin(
  email: string,
  password: string,
  rememberEmail: boolean,
  rememberPassword: boolean,
): Promise<void> {
  try {
    if (rememberEmail || rememberPassword) localStorage.setItem(LOGIN_EMAIL_KEY, email);
    else localStorage.removeItem(LOGIN_EMAIL_KEY);
  } catch {
    // a refusing preference store only costs the convenience
  }
  try {
    if (rememberPassword) await setCredential(PASSWORD_SERVICE, PASSWORD_ACCOUNT, password);
    else await deleteCredential(PASSWORD_SERVICE, PASSWORD_ACCOUNT);
  } catch (err) {
    console.warn("[auth] could not update the remembered password:", err);
  }
}
