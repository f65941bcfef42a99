import { inferAuthBase } from "./authBase";
import type {
  AuthUser,
  MyPubkey,
  PublicProfile,
  RoomAdapter,
  SignInResponse,
  UsernameAvail,
} from "./authTypes";

/** The service answered with a status outside 200–299. */
export class AuthApiError extends Error {
  readonly status: number;
  readonly serverMessage: string;
  constructor(status: number, serverMessage: string) {
    super(`auth api ${status}: ${serverMessage}`);
    this.name = "AuthApiError";
    this.status = status;
    this.serverMessage = serverMessage;
  }
}

/** No answer at all: connection refused, host not found, aborted. */
export class AuthNetworkError extends Error {
  readonly url: string;
  constructor(url: string, cause: unknown) {
    super(`无法连接认证服务: ${url} (${causeText(cause)})`);
    this.name = "AuthNetworkError";
    this.url = url;
  }
}

function causeText(cause: unknown): string {
  if (cause instanceof Error) return cause.message;
  if (typeof cause === "object" && cause !== null && typeof (cause as { message?: unknown }).message === "string") {
    return (cause as { message: string }).message;
  }
  return String(cause);
}

export interface CallInit {
  method: "GET" | "POST" | "DELETE";
  headers?: Record<string, string>;
  body?: string;
}

/** One request to base + path; parsed JSON, or undefined for an empty success body. */
export async function call<T>(base: string, path: string, init: CallInit): Promise<T> {
  const url = base + path;
  let res: Response;
  try {
    res = await fetch(url, {
      method: init.method,
      // Every request is JSON-typed, bodiless ones too; extra headers win on a clash.
      headers: { "Content-Type": "application/json", ...init.headers },
      body: init.body,
    });
  } catch (err) {
    throw new AuthNetworkError(url, err);
  }
  const text = await res.text();
  if (res.status < 200 || res.status > 299) throw new AuthApiError(res.status, refusalMessage(text));
  if (text === "") return undefined as T;
  // A success body that is not JSON fails with the parser's own error.
  return JSON.parse(text) as T;
}

function refusalMessage(text: string): string {
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed === "object" && parsed !== null) {
      const error = (parsed as { error?: unknown }).error;
      if (typeof error === "string" && error !== "") return error;
    }
  } catch {
    // not JSON: the raw text is the message
  }
  return text;
}

const bearer = (session: string) => ({ Authorization: `Bearer ${session}` });
const enc = encodeURIComponent;

function get<T>(path: string, session?: string): Promise<T> {
  return call<T>(inferAuthBase(), path, { method: "GET", headers: session === undefined ? undefined : bearer(session) });
}

function post<T>(path: string, body: object | undefined, session?: string): Promise<T> {
  return call<T>(inferAuthBase(), path, {
    method: "POST",
    headers: session === undefined ? undefined : bearer(session),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

function del<T>(path: string, session: string): Promise<T> {
  return call<T>(inferAuthBase(), path, { method: "DELETE", headers: bearer(session) });
}

interface UserReply {
  user: AuthUser;
}

export interface RequestLinkReply {
  ok: boolean;
  expires_in: number;
}

export const requestMagicLink = (email: string) =>
  post<RequestLinkReply>("/auth/magic-link/request", { email });

export const fetchMe = (session: string) => get<UserReply>("/auth/me", session);

export const logout = (session: string) => post<unknown>("/auth/logout", undefined, session);

export const passwordSignup = (email: string, password: string) =>
  post<SignInResponse>("/auth/password/signup", { email, password });

export const passwordLogin = (email: string, password: string) =>
  post<SignInResponse>("/auth/password/login", { email, password });

/** `currentPassword` is asked for when the account has a password, except just after a reset link. */
export const setPassword = (session: string, password: string, currentPassword?: string) =>
  post<unknown>(
    "/auth/password/set",
    currentPassword === undefined || currentPassword === "" ? { password } : { password, current_password: currentPassword },
    session,
  );

export interface LinkExchangeReply extends SignInResponse {
  /** "signin" or "reset": which kind of mail carried the link. */
  kind: string;
}

/** Uses an e-mailed link's token, once, for a fresh session. */
export const exchangeLink = (token: string) => post<LinkExchangeReply>("/auth/link/exchange", { token });

export const requestPasswordReset = (email: string) =>
  post<RequestLinkReply>("/auth/password/forgot", { email });

/**
 * Never fails: any failure or a reply without `adapters` is an empty list. Rooms that are not
 * open answer their members only, so the session goes along when there is one.
 */
export async function getRoomAdapters(room: string, session?: string | null): Promise<RoomAdapter[]> {
  try {
    const reply = await get<{ adapters?: RoomAdapter[] } | undefined>(`/api/rooms/${enc(room)}/adapters`, session ?? undefined);
    return Array.isArray(reply?.adapters) ? reply.adapters : [];
  } catch {
    return [];
  }
}

/** Never fails: null on any failure. */
export async function getUserProfile(id: string): Promise<PublicProfile | null> {
  try {
    return (await get<PublicProfile | undefined>(`/auth/users/${enc(id)}/profile`)) ?? null;
  } catch {
    return null;
  }
}

export const uploadMyAvatar = async (session: string, dataUrl: string) =>
  (await post<UserReply>("/auth/me/avatar", { data_url: dataUrl }, session)).user;

export const deleteMyAvatar = async (session: string) => (await del<UserReply>("/auth/me/avatar", session)).user;

export const setMyUsername = async (session: string, username: string) =>
  (await post<UserReply>("/auth/me/username", { username }, session)).user;

export const checkUsernameAvailable = (username: string) =>
  get<UsernameAvail>(`/auth/users/username-available/${enc(username)}`);

export const updateMyProfile = async (session: string, displayName: string | null) =>
  (await post<UserReply>("/auth/me/profile", { display_name: displayName }, session)).user;

export const uploadMyPubkey = (session: string, pubkeyB64: string, deviceLabel?: string) =>
  post<MyPubkey>("/auth/me/pubkey", { pubkey_b64: pubkeyB64, device_label: deviceLabel }, session);

export const listMyPubkeys = async (session: string) =>
  (await get<{ pubkeys: MyPubkey[] }>("/auth/me/pubkeys", session)).pubkeys;

export const revokeMyPubkey = (session: string, pubkeyB64: string) =>
  del<unknown>(`/auth/me/pubkey/${enc(pubkeyB64)}`, session);
