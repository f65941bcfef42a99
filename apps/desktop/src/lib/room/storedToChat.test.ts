import { describe, expect, it } from "vitest";
import type { StoredEvent } from "../storage/types";
import { storedToChat } from "./storedToChat";

const image = { kind: "image", name: "a.png", mime: "image/png", dataUrl: "data:image/png;base64,AA==", size: 1 };

function ev(body: unknown, senderId = "peer"): StoredEvent {
  return { seq: 1, blockId: "b", serverSeq: null, roomId: "r", ts: 9, senderId, senderKind: "human", type: "text", body: body as StoredEvent["body"], sig: null };
}

describe("storedToChat", () => {
  it.each<[string, unknown, object | null]>([
    ["own text", { content: "hi", mentions: [] }, { device: "peer", text: "hi" }],
    ["echoed cancel", { content: '{"kind":"cancel-invocation","invocation_id":"i"}' }, null],
    ["stored attachment object of any kind text", { content: "", attachment: { ...image, kind: "video" } }, { attachment: { ...image, kind: "video" } }],
    ["attachment only in the content", { content: JSON.stringify({ kind: "chat-attachment", attachment: image }) }, { attachment: image, text: "" }],
    ["attachment with a script address shows as its text", { content: "x", attachment: { ...image, dataUrl: "javascript:alert(1)" } }, { text: "x" }],
    ["relay notice", { content: '{"kind":"system","text":"n"}' }, { device: "system", text: "n", isSystem: true }],
    ["legacy output", { content: "[coder#i] out" }, { device: "coder", text: "out", isAgent: true }],
    ["legacy end marker", { content: "[coder#i] <EOF>" }, null],
    ["content that is not a text", { content: 42 }, { text: "" }],
  ])("%s", (_name, body, expected) => {
    const entry = storedToChat(ev(body), "me");
    if (expected === null) expect(entry).toBeNull();
    else expect(entry).toMatchObject({ id: "b", receivedAt: 9, ...expected });
    if (entry) expect(entry).not.toHaveProperty("invocationId");
  });

  it("marks own messages", () => {
    expect(storedToChat(ev({ content: "x" }, "me"), "me")?.fromSelf).toBe(true);
    expect(storedToChat(ev({ content: "x" }, "other"), "me")).not.toHaveProperty("fromSelf");
  });
});
