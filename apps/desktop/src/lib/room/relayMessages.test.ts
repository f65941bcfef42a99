import { describe, expect, it, vi } from "vitest";
import {
  decodeBase64,
  isAcceptableAttachment,
  parseFrame,
  parseObject,
  parseAgentOutput,
  parseLegacyOutputLine,
  parsePresence,
  parseSystemNotice,
  isEchoedClientMessage,
} from "./relayMessages";
import { FRAME_START_CASES } from "./testing/frameStartCases";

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

describe("decodeBase64Transient", () => {
  // Stands in for Uint8Array.prototype.setFromBase64, which also skips ASCII white space.
  function setFromBase64(this: Uint8Array, text: string) {
    const compact = text.replace(/[\t\n\f\r ]/g, "");
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(compact) || compact.length % 4 !== 0) throw new SyntaxError("bad base64");
    const bytes = Uint8Array.from(atob(compact), (c) => c.charCodeAt(0));
    this.set(bytes);
    return { read: text.length, written: bytes.length };
  }

  it.each([
    ["without the platform's decoder", false],
    ["with the platform's decoder", true],
  ])("%s, decodes like decodeBase64 and refuses the same texts", async (_name, native) => {
    vi.resetModules();
    if (native) Object.assign(Uint8Array.prototype, { setFromBase64 });
    try {
      const fresh = await import("./relayMessages");
      // Past the first buffer's size, so it has to grow.
      const big = btoa("xyz".repeat(30000));
      for (const text of ["", "QQ==", "QUI=", "QUJD", b64("终端输出 ✓"), big]) {
        expect(fresh.decodeBase64Transient(text)).toEqual(fresh.decodeBase64(text));
      }
      for (const text of ["QQ", "Q===", "QQ==QQ==", "QUJD    ", "QU  JD==", "QUJ-"]) expect(fresh.decodeBase64Transient(text)).toBeNull();
    } finally {
      delete (Uint8Array.prototype as { setFromBase64?: unknown }).setFromBase64;
    }
  });

  it("reuses one buffer with the platform's decoder, so a result lasts until the next call", async () => {
    vi.resetModules();
    Object.assign(Uint8Array.prototype, { setFromBase64 });
    try {
      const fresh = await import("./relayMessages");
      const first = fresh.decodeBase64Transient("QUJD")!;
      expect([...first]).toEqual([65, 66, 67]);
      fresh.decodeBase64Transient("RUZH");
      expect([...first]).toEqual([69, 70, 71]);
    } finally {
      delete (Uint8Array.prototype as { setFromBase64?: unknown }).setFromBase64;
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
  // Each reader that needs an object first must take prefix + object as the table says.
  describe.each(FRAME_START_CASES)("after $name", ({ prefix, object }) => {
    it.each<[string, string, (text: string) => unknown]>([
      ["parseObject", '{"kind":"chat"}', (t) => parseObject(t) !== null],
      ["presence", '{"kind":"presence","event":"joined","conn_id":3,"device_id":"d"}', (t) => parsePresence(t) !== null],
      ["notice", '{"kind":"system","text":"x"}', (t) => parseSystemNotice(t) !== null],
      ["echoed client message", '{"kind":"terminal-input","invocation_id":"i","data":"x"}', (t) => isEchoedClientMessage(t)],
    ])("%s", (_reader, frame, read) => {
      expect(read(prefix + frame)).toBe(object);
    });
  });

  it("presence needs a text device_id; any event but joined is leaving", () => {
    expect(parsePresence('{"kind":"presence","event":"joined","conn_id":3,"device_id":"d"}')).toEqual({ joined: true, conn_id: 3, device_id: "d" });
    expect(parsePresence('{"kind":"presence","event":"gone","conn_id":3,"device_id":"d"}')?.joined).toBe(false);
    expect(parsePresence('{"kind":"presence","event":"joined","conn_id":3,"device_id":7}')).toBeNull();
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
