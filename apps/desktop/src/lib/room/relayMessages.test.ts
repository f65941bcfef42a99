import { describe, expect, it, vi } from "vitest";
import {
  decodeBase64,
  isAcceptableAttachment,
  parseFrame,
  parseObject,
  parseAgentOutput,
  parseLegacyOutputLine,
  parsePresence,
  voiceClipName,
} from "./relayMessages";

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));

describe("decodeBase64", () => {
  it.each(["", "QQ==", "QUI=", "QUJD", "aGVsbG8gd29ybGQ=", b64("终端输出 ✓")])("round-trips %s", (text) => {
    const expected = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    expect(decodeBase64(text)).toEqual(expected);
  });

  it.each(["QQ", "QQ=", "Q===", "QQ==QQ==", "QU JD", "QUJ\u00e9", "QUJ-", "=QUJ"])("refuses %j", (text) => {
    expect(decodeBase64(text)).toBeNull();
  });

  it("with the platform's decoder, white space that keeps the length a multiple of four is still refused", async () => {
    // Stands in for Uint8Array.fromBase64, which skips ASCII white space.
    const fromBase64 = (text: string) => {
      const compact = text.replace(/[\t\n\f\r ]/g, "");
      if (!/^[A-Za-z0-9+/]*={0,2}$/.test(compact) || compact.length % 4 !== 0) throw new SyntaxError("bad base64");
      return Uint8Array.from(atob(compact), (c) => c.charCodeAt(0));
    };
    vi.resetModules();
    Object.assign(Uint8Array, { fromBase64 });
    try {
      const fresh = await import("./relayMessages");
      expect(fresh.decodeBase64("QUJD")).toEqual(new Uint8Array([65, 66, 67]));
      expect(fresh.decodeBase64("QUJD    ")).toBeNull();
      expect(fresh.decodeBase64("QU  JD==")).toBeNull();
      expect(fresh.decodeBase64("QQ==QQ==")).toBeNull();
    } finally {
      delete (Uint8Array as { fromBase64?: unknown }).fromBase64;
    }
  });
});

describe("parseFrame", () => {
  it.each([
    '{"kind":"agent-output","adapter_id":"a","invocation_id":"i","data_b64":"QUJD"}',
    '{"data_b64":"QUJD","kind":"agent-output","adapter_id":"a","invocation_id":"i"}',
    '{"kind":"agent-output","x":{"data_b64":"QUJD"},"data_b64":""}',
    '{"kind":"agent-output","x":{"data_b64":"QUJD"},"data\\u005fb64":""}',
    '{"kind":"agent-output","data_b64":"QU\\u004aD"}',
    '{"kind":"agent-output","data_b64":"QUJD","data_b64":"RUZH"}',
    '{"kind":"agent-output","data_b64" : "QUJD"}',
    '{"kind":"system","text":"t","data_b64":"QUJD"}',
    '{"kind":"agent-output","data_b64":"QUJD"',
    '["data_b64":"QUJD"]',
  ])("gives what JSON.parse gives for %s", (frame) => {
    expect(parseFrame(frame)).toEqual(parseObject(frame));
  });
});

describe("recognisers", () => {
  it("presence needs a text device_id; any event but joined is leaving", () => {
    expect(parsePresence('{"kind":"presence","event":"joined","conn_id":3,"device_id":"d"}')).toEqual({ joined: true, conn_id: 3, device_id: "d" });
    expect(parsePresence('{"kind":"presence","event":"gone","conn_id":3,"device_id":"d"}')?.joined).toBe(false);
    expect(parsePresence('{"kind":"presence","event":"joined","conn_id":3,"device_id":7}')).toBeNull();
    expect(parsePresence(' {"kind":"presence","event":"joined","conn_id":3,"device_id":"d"}')).toBeNull();
  });

  it("agent output needs three texts and valid base64", () => {
    const chunk = parseAgentOutput(JSON.stringify({ kind: "agent-output", adapter_id: "a", invocation_id: "i", data_b64: b64("hi") }));
    expect(chunk).toMatchObject({ type: "chunk", invocation_id: "i" });
    expect(parseAgentOutput(JSON.stringify({ kind: "agent-output", adapter_id: "a", invocation_id: "i", data_b64: "%%%" }))).toBeNull();
    expect(parseAgentOutput(JSON.stringify({ kind: "agent-output", adapter_id: "a", invocation_id: 5, data_b64: "" }))).toBeNull();
    expect(parseAgentOutput(JSON.stringify({ kind: "agent-output-eof", adapter_id: "a", invocation_id: "i" }))).toEqual({
      type: "eof",
      adapter_id: "a",
      invocation_id: "i",
    });
    expect(parseAgentOutput(JSON.stringify({ kind: "agent-output-eof", adapter_id: "a", invocation_id: "i", reason: 3 }))).not.toHaveProperty("reason");
  });

  it.each<[string, ReturnType<typeof parseLegacyOutputLine>]>([
    ["[claude#inv1] <EOF>", { adapterId: "claude", invocationId: "inv1", output: "<EOF>", isEnd: true }],
    ["[claude#inv1]  <EOF> \n", { adapterId: "claude", invocationId: "inv1", output: " <EOF> \n", isEnd: true }],
    ["[claude#inv1] ", { adapterId: "claude", invocationId: "inv1", output: "", isEnd: false }],
    ["[a#b#c] line\nnext", { adapterId: "a", invocationId: "b#c", output: "line\nnext", isEnd: false }],
    ["[claude#inv1]<EOF>", null],
    ["[cla ude#inv1] <EOF>", null],
    ["[claude#] x", null],
    [" [claude#inv1] x", null],
  ])("legacy line %j", (text, expected) => {
    expect(parseLegacyOutputLine(text)).toEqual(expected);
  });

  it("accepts attachments only with the required fields", () => {
    const ok = { kind: "image", name: "a.png", mime: "image/png", dataUrl: "data:image/png;base64,AA==", size: 1 };
    expect(isAcceptableAttachment(ok)).toBe(true);
    expect(isAcceptableAttachment({ ...ok, kind: "video" })).toBe(false);
    expect(isAcceptableAttachment({ ...ok, size: "1" })).toBe(false);
    expect(isAcceptableAttachment({ ...ok, dataUrl: "javascript:alert(1)" })).toBe(false);
    expect(isAcceptableAttachment({ ...ok, name: undefined })).toBe(false);
  });
});

describe("builders", () => {
  it("voice clip names replace colons and full stops", () => {
    expect(voiceClipName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 67)))).toBe("voice-2026-01-02T03-04-05-067Z.webm");
  });
});
