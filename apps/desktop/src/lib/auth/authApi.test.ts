import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AuthApiError,
  AuthNetworkError,
  call,
  fetchMe,
  getRoomAdapters,
  getUserProfile,
  logout,
  passwordLogin,
  revokeMyPubkey,
  setPassword,
  updateMyProfile,
  uploadMyAvatar,
  uploadMyPubkey,
} from "./authApi";

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => vi.unstubAllGlobals());

function reply(status: number, body: string) {
  fetchMock.mockResolvedValueOnce(new Response(body === "" ? null : body, { status }));
}

function lastRequest() {
  const [url, init] = fetchMock.mock.calls.at(-1)!;
  return { url: String(url), init: init!, headers: init!.headers as Record<string, string> };
}

describe("call: status and body handling", () => {
  it.each([
    [400, JSON.stringify({ error: "x" }), "x", "auth api 400: x"],
    [500, "plain failure", "plain failure", "auth api 500: plain failure"],
    [401, "", "", "auth api 401: "],
    // an empty `error` member falls back to the raw body
    [409, '{"error":""}', '{"error":""}', 'auth api 409: {"error":""}'],
    [403, '{"error":42}', '{"error":42}', 'auth api 403: {"error":42}'],
    [404, "[1,2]", "[1,2]", "auth api 404: [1,2]"],
  ])("status %i with body %j refuses with serverMessage %j", async (status, body, serverMessage, message) => {
    reply(status, body);
    const err = await call("http://b", "/p", { method: "GET" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(AuthApiError);
    expect(err).toMatchObject({ status, serverMessage, message });
  });

  it.each([
    [200, "", undefined],
    [204, "", undefined],
    [201, '{"a":1}', { a: 1 }],
    [200, "null", null],
  ])("success %i with body %j yields %j", async (status, body, value) => {
    reply(status, body);
    await expect(call("http://b", "/p", { method: "GET" })).resolves.toEqual(value);
  });

  it("a success body that is not JSON fails with the parser's own error", async () => {
    reply(200, "<html>");
    await expect(call("http://b", "/p", { method: "GET" })).rejects.toBeInstanceOf(SyntaxError);
  });

  it("no answer at all is a network error naming the address and the cause", async () => {
    fetchMock.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    const err = await call("http://127.0.0.1:1", "/auth/me", { method: "GET" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(AuthNetworkError);
    expect(err).toMatchObject({
      url: "http://127.0.0.1:1/auth/me",
      message: "无法连接认证服务: http://127.0.0.1:1/auth/me (Failed to fetch)",
    });
    fetchMock.mockRejectedValueOnce("boom");
    await expect(call("http://b", "/p", { method: "GET" })).rejects.toThrow("无法连接认证服务: http://b/p (boom)");
  });

  it("every request is JSON-typed; extra headers are added and win on a clash", async () => {
    reply(200, "");
    await call("http://b", "/p", { method: "DELETE", headers: { "Content-Type": "text/x", X: "1" } });
    expect(lastRequest().headers).toEqual({ "Content-Type": "text/x", X: "1" });
    reply(200, "");
    await call("http://b", "/p", { method: "GET" });
    expect(lastRequest().headers).toEqual({ "Content-Type": "application/json" });
  });
});

describe("endpoints", () => {
  const user = { id: "usr_1", email: "a@b.c", display_name: null, username: null, avatar_url: null };

  it("authenticated calls carry the bearer token and the documented body", async () => {
    reply(200, "");
    await setPassword("tok", "pw12345678");
    let r = lastRequest();
    expect(r.url).toBe("http://127.0.0.1:8787/auth/password/set");
    expect(r.init.method).toBe("POST");
    expect(r.headers.Authorization).toBe("Bearer tok");
    expect(JSON.parse(String(r.init.body))).toEqual({ password: "pw12345678" });

    reply(200, "");
    await expect(logout("tok")).resolves.toBeUndefined();
    r = lastRequest();
    expect(r.init.body).toBeUndefined();
    expect(r.headers.Authorization).toBe("Bearer tok");
  });

  it("unauthenticated calls carry no Authorization header", async () => {
    reply(200, JSON.stringify({ user, session: "s" }));
    await expect(passwordLogin("a@b.c", "pw")).resolves.toEqual({ user, session: "s" });
    expect(lastRequest().headers.Authorization).toBeUndefined();
  });

  it("operations that change the account return the user record itself", async () => {
    reply(200, JSON.stringify({ user }));
    await expect(uploadMyAvatar("t", "data:image/png;base64,AA==")).resolves.toEqual(user);
    expect(JSON.parse(String(lastRequest().init.body))).toEqual({ data_url: "data:image/png;base64,AA==" });
    reply(200, JSON.stringify({ user }));
    await fetchMe("t");
    expect(lastRequest().url).toBe("http://127.0.0.1:8787/auth/me");
  });

  it("absent members are left out of the body, null ones are sent", async () => {
    reply(200, JSON.stringify({ user }));
    await updateMyProfile("t", null);
    expect(String(lastRequest().init.body)).toBe('{"display_name":null}');
    reply(200, "{}");
    await uploadMyPubkey("t", "k");
    expect(String(lastRequest().init.body)).toBe('{"pubkey_b64":"k"}');
  });

  it("path parameters are percent-encoded as one component", async () => {
    reply(200, "");
    await revokeMyPubkey("t", "ab+c/d==");
    expect(lastRequest().url).toBe("http://127.0.0.1:8787/auth/me/pubkey/ab%2Bc%2Fd%3D%3D");
    reply(200, JSON.stringify({ adapters: [] }));
    await getRoomAdapters("a b/é!~*'()");
    expect(lastRequest().url).toBe("http://127.0.0.1:8787/api/rooms/a%20b%2F%C3%A9!~*'()/adapters");
  });

  it("getRoomAdapters and getUserProfile never fail", async () => {
    const adapters = [{ id: "echo", usages: [], trust_scope: "auto" }];
    reply(200, JSON.stringify({ adapters }));
    await expect(getRoomAdapters("r")).resolves.toEqual(adapters);
    const failures = [
      () => reply(404, '{"error":"no room"}'),
      () => reply(200, "not json"),
      () => fetchMock.mockRejectedValueOnce(new TypeError("down")),
    ];
    for (const failing of failures) {
      failing();
      await expect(getRoomAdapters("r")).resolves.toEqual([]);
      failing();
      await expect(getUserProfile("usr_x")).resolves.toBeNull();
    }
    reply(200, "{}");
    await expect(getRoomAdapters("r")).resolves.toEqual([]);
  });

  it("getRoomAdapters sends the session when there is one: rooms that are not open answer members only", async () => {
    for (const [session, authorization] of [["tok", "Bearer tok"], [null, null]] as const) {
      reply(200, JSON.stringify({ adapters: [] }));
      await getRoomAdapters("r", session);
      expect(new Headers(lastRequest().headers).get("Authorization")).toBe(authorization);
    }
  });
});
