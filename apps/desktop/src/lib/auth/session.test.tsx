import { act, render, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthApiError } from "./authApi";
import { AuthProvider, INTERRUPTED_CHECK_RETRY_MS, OFFLINE_RETRY_MS, useAuth } from "./AuthProvider";
import { LAST_ACCOUNT_KEY } from "./lastAccount";
import { PUBKEY_UPLOADED_KEY, readPubkeyUploaded } from "./pubkeyUpload";

// The credential store, the device key and the alerts are the platform here; the service is a fetch table.
const store = vi.hoisted(() => ({ session: null as string | null }));
vi.mock("./sessionToken", () => ({
  readStoredSession: async () => store.session,
  writeStoredSession: async (t: string) => {
    store.session = t;
  },
  removeStoredSession: async () => {
    store.session = null;
  },
}));
const permission = vi.hoisted(() => ({ asked: 0 }));
vi.mock("../alerts", () => ({
  requestNotifyPermission: async () => {
    permission.asked++;
    return "granted";
  },
}));
const PUBKEY = new Uint8Array(32).fill(7);
const PUBKEY_B64 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
vi.mock("../identityKey", () => ({
  ensureIdentityKey: async () => ({ publicKey: PUBKEY, signer: {} }),
  bytesToBase64: (b: Uint8Array) => btoa(String.fromCharCode(...b)),
  defaultDeviceLabel: () => "Linux · ab12",
}));

const user = (id: string) => ({ id, email: `${id}@x.org`, display_name: null, username: null, avatar_url: null });
type Route = (init: RequestInit) => Response | Promise<Response>;
let routes: Record<string, Route>;
const requests: { path: string; init: RequestInit }[] = [];

beforeEach(() => {
  store.session = null;
  permission.asked = 0;
  requests.length = 0;
  localStorage.clear();
  routes = {};
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const path = new URL(url).pathname;
      requests.push({ path, init });
      const route = routes[`${init.method} ${path}`];
      if (!route) throw new TypeError("Failed to fetch");
      return route(init);
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
const bearerOf = (init: RequestInit) => (init.headers as Record<string, string>).Authorization;
const count = (path: string) => requests.filter((r) => r.path === path).length;

function mount() {
  const wrapper = ({ children }: { children: ReactNode }) => <AuthProvider>{children}</AuthProvider>;
  return renderHook(() => useAuth(), { wrapper });
}

describe("start-up check", () => {
  it("no stored token: anonymous at once, no request", async () => {
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    expect(requests).toEqual([]);
  });

  it("a valid token signs in, registers the key and does not ask for notifications", async () => {
    store.session = "tok-a";
    routes["GET /auth/me"] = (init) => (bearerOf(init) === "Bearer tok-a" ? json(200, { user: user("usr_a") }) : json(401, {}));
    routes["POST /auth/me/pubkey"] = () => json(200, { id: 1, pubkey_b64: PUBKEY_B64 });
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("authenticated"));
    expect(result.current.session).toBe("tok-a");
    expect(result.current.user?.id).toBe("usr_a");
    await waitFor(() => expect(readPubkeyUploaded("usr_a")).toBe(PUBKEY_B64));
    const upload = requests.find((r) => r.path === "/auth/me/pubkey")!;
    expect(JSON.parse(String(upload.init.body))).toEqual({ pubkey_b64: PUBKEY_B64, device_label: "Linux · ab12" });
    expect(permission.asked).toBe(0);
  });

  it("two starts with the same token upload the key once", async () => {
    store.session = "tok-a";
    routes["GET /auth/me"] = () => json(200, { user: user("usr_a") });
    routes["POST /auth/me/pubkey"] = () => json(200, {});
    const first = mount();
    await waitFor(() => expect(readPubkeyUploaded("usr_a")).toBe(PUBKEY_B64));
    first.unmount();
    const second = mount();
    await waitFor(() => expect(second.result.current.status).toBe("authenticated"));
    await act(async () => {});
    expect(count("/auth/me/pubkey")).toBe(1);
  });

  it("a known account is signed in before the service answers; the answer then confirms it", async () => {
    store.session = "tok-a";
    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify(user("usr_a")));
    let answer!: (r: Response) => void;
    routes["GET /auth/me"] = () => new Promise<Response>((r) => (answer = r));
    routes["POST /auth/me/pubkey"] = () => json(200, {});
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("authenticated"));
    expect(result.current).toMatchObject({ offline: false, session: "tok-a", user: { id: "usr_a", display_name: null } });
    // Nothing is sent on the account's behalf until the service has confirmed it.
    expect(count("/auth/me/pubkey")).toBe(0);
    await act(async () => answer(json(200, { user: { ...user("usr_a"), display_name: "A" } })));
    await waitFor(() => expect(result.current.user?.display_name).toBe("A"));
    await waitFor(() => expect(count("/auth/me/pubkey")).toBe(1));
  });

  it("a known account whose token the service refuses is signed out after showing", async () => {
    store.session = "tok-old";
    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify(user("usr_a")));
    let answer!: (r: Response) => void;
    routes["GET /auth/me"] = () => new Promise<Response>((r) => (answer = r));
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("authenticated"));
    await act(async () => answer(json(401, { error: "会话已失效" })));
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    expect(result.current.session).toBeNull();
    expect(store.session).toBeNull();
    expect(localStorage.getItem(LAST_ACCOUNT_KEY)).toBeNull();
  });

  it("a refused check removes the token, the key flag and the last account", async () => {
    store.session = "tok-old";
    localStorage.setItem(PUBKEY_UPLOADED_KEY, PUBKEY_B64);
    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify(user("usr_a")));
    routes["GET /auth/me"] = () => json(401, { error: "会话已失效" });
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    expect(store.session).toBeNull();
    expect(localStorage.getItem(PUBKEY_UPLOADED_KEY)).toBeNull();
    expect(localStorage.getItem(LAST_ACCOUNT_KEY)).toBeNull();
  });

  it.each([
    ["unreachable", () => Promise.reject(new TypeError("Failed to fetch"))],
    ["failing", () => json(503, { error: "维护中" })],
    ["malformed", () => json(200, { nope: true })],
  ])("an %s service keeps the session and starts offline as the last known account", async (_name, answer) => {
    store.session = "tok-a";
    localStorage.setItem(PUBKEY_UPLOADED_KEY, PUBKEY_B64);
    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify(user("usr_a")));
    routes["GET /auth/me"] = answer as Route;
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("authenticated"));
    expect(result.current).toMatchObject({ offline: true, session: "tok-a", user: { id: "usr_a" } });
    expect(store.session).toBe("tok-a");
    expect(localStorage.getItem(PUBKEY_UPLOADED_KEY)).toBe(PUBKEY_B64);
    // The service is back: the next check confirms the account and the client is online again.
    routes["GET /auth/me"] = () => json(200, { user: { ...user("usr_a"), display_name: "A" } });
    routes["POST /auth/me/pubkey"] = () => json(200, {});
    act(() => void window.dispatchEvent(new Event("online")));
    await waitFor(() => expect(result.current.offline).toBe(false));
    expect(result.current.user?.display_name).toBe("A");
    expect(JSON.parse(localStorage.getItem(LAST_ACCOUNT_KEY)!).display_name).toBe("A");
  });

  it("offline without a known account waits, keeping the token; a refusal on a later check signs out", async () => {
    store.session = "tok-a";
    routes["GET /auth/me"] = () => Promise.reject(new TypeError("Failed to fetch"));
    const { result } = mount();
    await waitFor(() => expect(result.current.offline).toBe(true));
    expect(result.current.status).toBe("loading");
    expect(store.session).toBe("tok-a");
    routes["GET /auth/me"] = () => json(401, {});
    act(() => void window.dispatchEvent(new Event("online")));
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    expect(result.current.offline).toBe(false);
    expect(store.session).toBeNull();
  });

  it("checks again by itself, less often each time, while the service stays away", async () => {
    vi.useFakeTimers();
    try {
      store.session = "tok-a";
      localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify(user("usr_a")));
      const { result } = mount();
      await act(async () => {});
      expect(result.current.offline).toBe(true);
      expect(count("/auth/me")).toBe(1);
      await act(async () => void (await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS)));
      expect(count("/auth/me")).toBe(2);
      await act(async () => void (await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS)));
      expect(count("/auth/me")).toBe(2);
      await act(async () => void (await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS)));
      expect(count("/auth/me")).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each(["beforeunload", "pagehide"])("a check aborted after %s (the page is being left) keeps the stored token", async (event) => {
    store.session = "tok-kept";
    localStorage.setItem(PUBKEY_UPLOADED_KEY, PUBKEY_B64);
    let abort!: (e: Error) => void;
    routes["GET /auth/me"] = () => new Promise<Response>((_, reject) => (abort = reject));
    const { result } = mount();
    await waitFor(() => expect(abort).toBeDefined());
    window.dispatchEvent(new Event(event));
    await act(async () => abort(new TypeError("Load failed")));
    await act(async () => {});
    expect(store.session).toBe("tok-kept");
    expect(localStorage.getItem(PUBKEY_UPLOADED_KEY)).toBe(PUBKEY_B64);
    expect(result.current.status).toBe("loading");
    // The page was not left after all (a cancelled navigation): the check is asked again.
    routes["GET /auth/me"] = () => json(200, { user: user("usr_a") });
    await waitFor(() => expect(result.current.status).toBe("authenticated"), { timeout: INTERRUPTED_CHECK_RETRY_MS * 4 });
    expect(store.session).toBe("tok-kept");
  });

  it("an answer that comes after beforeunload, with the page still there, is taken", async () => {
    store.session = "tok-a";
    let answer!: (r: Response) => void;
    routes["GET /auth/me"] = () => new Promise<Response>((r) => (answer = r));
    const { result } = mount();
    await waitFor(() => expect(answer).toBeDefined());
    window.dispatchEvent(new Event("beforeunload"));
    await act(async () => answer(json(200, { user: user("usr_a") })));
    await waitFor(() => expect(result.current.status).toBe("authenticated"));
  });

  it("a sign-in that completes while the check waits is not overwritten by its late answer", async () => {
    store.session = "tok-stale";
    let answerCheck!: (r: Response) => void;
    routes["GET /auth/me"] = () => new Promise<Response>((r) => (answerCheck = r));
    routes["POST /auth/password/login"] = () => json(200, { user: user("usr_b"), session: "tok-b" });
    routes["POST /auth/me/pubkey"] = () => json(200, {});
    const { result } = mount();
    await waitFor(() => expect(answerCheck).toBeDefined());
    await act(() => result.current.signInWithPassword("b@x.org", "pw"));
    expect(result.current.session).toBe("tok-b");
    // the check now fails: it must neither sign out nor remove the new token
    await act(async () => answerCheck(json(401, { error: "expired" })));
    await act(async () => {});
    expect(result.current.status).toBe("authenticated");
    expect(result.current.user?.id).toBe("usr_b");
    expect(store.session).toBe("tok-b");
  });
});

describe("sign-in and sign-out", () => {
  beforeEach(() => {
    routes["POST /auth/me/pubkey"] = () => json(200, {});
  });

  it("a password sign-in stores the token, asks for notifications, and a key equal to the flag is not uploaded", async () => {
    localStorage.setItem(PUBKEY_UPLOADED_KEY, PUBKEY_B64);
    routes["POST /auth/password/login"] = () => json(200, { user: user("usr_a"), session: "tok-a" });
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    await act(() => result.current.signInWithPassword("a@x.org", "pw"));
    expect(result.current).toMatchObject({ status: "authenticated", session: "tok-a" });
    expect(store.session).toBe("tok-a");
    await act(async () => {});
    expect(permission.asked).toBe(1);
    expect(count("/auth/me/pubkey")).toBe(0);
  });

  it.each([
    ["refused", () => json(401, { error: "邮箱或密码错误" }), AuthApiError],
    ["unreachable", () => Promise.reject(new TypeError("down")), Error],
    ["malformed", () => json(200, { user: user("usr_a") }), Error],
  ])("a %s sign-in changes nothing", async (_name, answer, errorType) => {
    store.session = null;
    localStorage.setItem(PUBKEY_UPLOADED_KEY, "old-flag");
    routes["POST /auth/password/login"] = answer as Route;
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    await expect(act(() => result.current.signInWithPassword("a@x.org", "pw"))).rejects.toBeInstanceOf(errorType);
    expect(result.current.status).toBe("anonymous");
    expect(store.session).toBeNull();
    expect(localStorage.getItem(PUBKEY_UPLOADED_KEY)).toBe("old-flag");
  });

  it("a sign-in by link checks the token with the service first", async () => {
    routes["GET /auth/me"] = (init) => (bearerOf(init) === "Bearer link-tok" ? json(200, { user: user("usr_l") }) : json(401, { error: "no" }));
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    await expect(act(() => result.current.signInWithSession("bad"))).rejects.toThrow("auth api 401: no");
    expect(result.current.status).toBe("anonymous");
    await act(() => result.current.signInWithSession("link-tok"));
    expect(result.current).toMatchObject({ status: "authenticated", session: "link-tok" });
  });

  it("sign-out with the service unreachable still ends anonymous; the next sign-in uploads the key again", async () => {
    store.session = "tok-a";
    routes["GET /auth/me"] = () => json(200, { user: user("usr_a") });
    const { result } = mount();
    await waitFor(() => expect(readPubkeyUploaded("usr_a")).toBe(PUBKEY_B64));
    await act(() => result.current.signOut());
    expect(result.current).toMatchObject({ status: "anonymous", user: null, session: null });
    expect(store.session).toBeNull();
    expect(localStorage.getItem(PUBKEY_UPLOADED_KEY)).toBeNull();
    expect(count("/auth/logout")).toBe(1);

    routes["POST /auth/password/signup"] = () => json(200, { user: user("usr_b"), session: "tok-b" });
    await act(() => result.current.signUpWithPassword("b@x.org", "pw"));
    await waitFor(() => expect(count("/auth/me/pubkey")).toBe(2));
    expect(bearerOf(requests.filter((r) => r.path === "/auth/me/pubkey")[1]!.init)).toBe("Bearer tok-b");
  });

  it("an upload that finishes after sign-out does not mark the key as registered", async () => {
    let finishUpload!: (r: Response) => void;
    routes["POST /auth/me/pubkey"] = () => new Promise<Response>((r) => (finishUpload = r));
    routes["POST /auth/password/login"] = () => json(200, { user: user("usr_a"), session: "tok-a" });
    routes["POST /auth/logout"] = () => json(200, { ok: true });
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    await act(() => result.current.signInWithPassword("a@x.org", "pw"));
    await waitFor(() => expect(finishUpload).toBeDefined());
    await act(() => result.current.signOut());
    await act(async () => finishUpload(json(200, {})));
    expect(localStorage.getItem(PUBKEY_UPLOADED_KEY)).toBeNull();
  });

  it("an account signed in over another's session registers the key for itself", async () => {
    // A flag written by an older client: the first account to sign in owns it.
    localStorage.setItem(PUBKEY_UPLOADED_KEY, PUBKEY_B64);
    routes["POST /auth/password/login"] = () => json(200, { user: user("usr_a"), session: "tok-a" });
    routes["GET /auth/me"] = () => json(200, { user: user("usr_b") });
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    await act(() => result.current.signInWithPassword("a@x.org", "pw"));
    await act(async () => {});
    expect(count("/auth/me/pubkey")).toBe(0);
    // A mailed link for another account, opened without signing out.
    await act(() => result.current.signInWithSession("tok-b"));
    await waitFor(() => expect(count("/auth/me/pubkey")).toBe(1));
    expect(bearerOf(requests.find((r) => r.path === "/auth/me/pubkey")!.init)).toBe("Bearer tok-b");
    await waitFor(() => expect(readPubkeyUploaded("usr_b")).toBe(PUBKEY_B64));
    expect(readPubkeyUploaded("usr_a")).toBe(PUBKEY_B64);
    // Back to the first account: its key is known to be registered.
    await act(() => result.current.signInWithPassword("a@x.org", "pw"));
    await act(async () => {});
    expect(count("/auth/me/pubkey")).toBe(1);
  });

  it("setUser replaces the account record only", async () => {
    routes["POST /auth/password/login"] = () => json(200, { user: user("usr_a"), session: "tok-a" });
    const { result } = mount();
    await waitFor(() => expect(result.current.status).toBe("anonymous"));
    await act(() => result.current.signInWithPassword("a@x.org", "pw"));
    act(() => result.current.setUser({ ...user("usr_a"), display_name: "Ann" }));
    expect(result.current).toMatchObject({ status: "authenticated", session: "tok-a", user: { display_name: "Ann" } });
  });

  it("useAuth outside the provider is a programming error", () => {
    const Probe = () => {
      useAuth();
      return null;
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useAuth must be inside <AuthProvider>");
  });
});
