import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createInvite, InviteApiError, listInvites, previewInvite, redeemInvite, revokeInvite } from "./inviteApi";

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => vi.unstubAllGlobals());

function reply(status: number, body: string, statusText = "") {
  fetchMock.mockResolvedValueOnce(new Response(body === "" ? null : body, { status, statusText }));
}

describe("invitation requests", () => {
  it.each([
    [410, '{"error":"gone"}', "", "gone"],
    // an `error` member counts even when empty or not a string
    [400, '{"error":""}', "", ""],
    [400, '{"error":7}', "", "7"],
    [502, "bad gateway text", "Bad Gateway", "bad gateway text"],
    [503, "", "Service Unavailable", "Service Unavailable"],
  ])("status %i body %j → serverMessage %j", async (status, body, statusText, serverMessage) => {
    reply(status, body, statusText);
    const err = await previewInvite("t").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(InviteApiError);
    expect(err).toMatchObject({ status, serverMessage, message: `invite api ${status}: ${serverMessage}` });
  });

  it("an empty or non-JSON success body is no value", async () => {
    reply(200, "");
    await expect(revokeInvite("t", "s")).resolves.toBeUndefined();
    reply(200, "<html>");
    await expect(revokeInvite("t", "s")).resolves.toBeUndefined();
  });

  it("a transport failure reaches the caller unwrapped", async () => {
    const failure = new TypeError("Failed to fetch");
    fetchMock.mockRejectedValueOnce(failure);
    await expect(previewInvite("t")).rejects.toBe(failure);
  });

  it("paths, methods, bearer and body", async () => {
    reply(200, '{"kind":"room","room_id":"r","joined":true}');
    await redeemInvite("a/b+c", "sess");
    let [url, init] = fetchMock.mock.calls.at(-1)!;
    expect(url).toBe("http://127.0.0.1:8787/api/i/a%2Fb%2Bc/redeem");
    expect(init).toMatchObject({ method: "POST", headers: { "Content-Type": "application/json", Authorization: "Bearer sess" } });

    reply(200, '{"token":"t"}');
    await createInvite({ kind: "room", room_id: "r", ttl_seconds: 86400, max_uses: -1 }, "sess");
    [url, init] = fetchMock.mock.calls.at(-1)!;
    expect(url).toBe("http://127.0.0.1:8787/auth/invites");
    expect(JSON.parse(String(init!.body))).toEqual({ kind: "room", room_id: "r", ttl_seconds: 86400, max_uses: -1 });

    reply(200, '{"valid":false,"reason":"expired"}');
    await expect(previewInvite("x")).resolves.toEqual({ valid: false, reason: "expired" });
    [, init] = fetchMock.mock.calls.at(-1)!;
    expect((init!.headers as Record<string, string>).Authorization).toBeUndefined();

    reply(200, '{"invites":[]}');
    await expect(listInvites("sess")).resolves.toEqual({ invites: [] });
  });
});
