import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it } from "vitest";
import { chatAttachmentMessage } from "../room/relayMessages";
import type { ChatAttachment } from "../room/types";
import { openIdbStorage } from "../storage/idbStorage";
import type { Storage, StoredEvent } from "../storage/types";
import { FIRST_PAGE_EVENTS, findMatch, scanMessages, type ScanEnd, type SearchHit } from "./messageSearch";
import { snippetOf } from "./snippet";

let store: Storage;
let nextId = 0;

beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
  store = await openIdbStorage();
});

function text(roomId: string, content: string, extra: Partial<StoredEvent> = {}): StoredEvent {
  const n = ++nextId;
  return { seq: 0, blockId: `b${n}`, serverSeq: null, roomId, ts: 1000 + n, senderId: "peer", senderKind: "human", type: "text", body: { content, mentions: [] }, sig: null, ...extra };
}

function attachment(roomId: string, a: ChatAttachment): StoredEvent {
  return { ...text(roomId, ""), type: "attachment", body: { content: chatAttachmentMessage(a), attachment: a } };
}

async function search(query: string, options: { roomId?: string; maxHits?: number } = {}): Promise<{ hits: SearchHit[]; pages: number; end: ScanEnd }> {
  const hits: SearchHit[] = [];
  let pages = 0;
  const end = await scanMessages(store, query, {
    ...options,
    onHits: (h) => {
      pages += 1;
      hits.push(...h);
    },
  });
  return { hits, pages, end };
}

describe("what a message is found by", () => {
  const picture: ChatAttachment = { kind: "image", name: "Diagram.png", mime: "image/png", dataUrl: "data:image/png;base64,QUJDZGlhZ3JhbQ==", size: 10, caption: "the layout" };

  it.each([
    ["ignores case and surrounding white space", text("r", "Deploy the Relay tonight"), "  relay ", "Relay"],
    ["finds Chinese text", text("r", "明天部署服务器"), "部署", "部署"],
    ["finds an attachment by file name", attachment("r", picture), "diagram", "Diagram"],
    ["finds an attachment by caption", attachment("r", picture), "layout", "layout"],
    ["finds a relay notice by its shown text", text("r", JSON.stringify({ kind: "system", text: "alice joined the room" })), "joined", "joined"],
    ["finds a mention that started an agent run by its prompt", text("r", "@claude fix the flaky test", { senderId: "usr_me" }), "flaky", "flaky"],
  ])("%s", async (_name, event, query, marked) => {
    await store.appendEvent(event);
    const { hits } = await search(query);
    expect(hits).toHaveLength(1);
    const hit = hits[0]!;
    expect(hit.text.slice(hit.matchAt, hit.matchAt + hit.matchLength)).toBe(marked);
  });

  it.each([
    ["an attachment's encoded content", attachment("r", picture), "QUJD"],
    ["the JSON around a notice", text("r", JSON.stringify({ kind: "system", text: "hello" })), "kind"],
    ["a protocol message the conversation hides", text("r", JSON.stringify({ kind: "terminal-input", invocation_id: "i1", data: "secret" })), "secret"],
  ])("does not find %s", async (_name, event, query) => {
    await store.appendEvent(event);
    expect((await search(query)).hits).toEqual([]);
  });

  it("an empty or blank query finds nothing and reads nothing", async () => {
    await store.appendEvent(text("r", "anything"));
    expect(await search("   ")).toEqual({ hits: [], pages: 0, end: "complete" });
  });
});

describe("order, scope and pages", () => {
  it("reports hits newest first, page by page, across rooms; a room scope keeps to that room", async () => {
    // More than one page, rooms interleaved, so the walk crosses page boundaries in both scopes.
    const total = FIRST_PAGE_EVENTS * 3;
    for (let i = 0; i < total; i++) await store.appendEvent(text(i % 3 === 0 ? "a" : "b", i % 10 === 0 ? `needle ${i}` : `hay ${i}`));
    const all = await search("NEEDLE");
    expect(all.end).toBe("complete");
    expect(all.pages).toBeGreaterThan(1);
    const expected = Array.from({ length: total }, (_, i) => i).filter((i) => i % 10 === 0).reverse();
    expect(all.hits.map((h) => h.text)).toEqual(expected.map((i) => `needle ${i}`));

    const inA = await search("needle", { roomId: "a" });
    expect(inA.hits.map((h) => h.text)).toEqual(expected.filter((i) => i % 3 === 0).map((i) => `needle ${i}`));
    expect(inA.hits.every((h) => h.roomId === "a")).toBe(true);
    expect((await search("needle", { roomId: "elsewhere" })).hits).toEqual([]);
  });

  it("stops at the hit limit with the newest hits and says so", async () => {
    for (let i = 0; i < 10; i++) await store.appendEvent(text("r", `match ${i}`));
    const { hits, end } = await search("match", { maxHits: 3 });
    expect(hits.map((h) => h.text)).toEqual(["match 9", "match 8", "match 7"]);
    expect(end).toBe("limited");
  });

  it("an aborted scan reports nothing more", async () => {
    for (let i = 0; i < FIRST_PAGE_EVENTS * 2; i++) await store.appendEvent(text("r", `match ${i}`));
    const controller = new AbortController();
    let pages = 0;
    const end = await scanMessages(store, "match", {
      signal: controller.signal,
      maxHits: Infinity,
      onHits: () => {
        pages += 1;
        controller.abort();
      },
    });
    expect({ end, pages }).toEqual({ end: "aborted", pages: 1 });
  });
});

describe("store walk", () => {
  it("pages newest first over gaps left by cleared rooms and over sparse rooms", async () => {
    for (let i = 0; i < 40; i++) await store.appendEvent(text(i < 30 ? "gone" : "kept", `e${i}`));
    await store.deleteEventsOfRoom("gone");
    for (let i = 40; i < 50; i++) await store.appendEvent(text(i % 5 === 0 ? "rare" : "kept", `e${i}`));
    const walk = async (roomId?: string) => {
      const seen: string[] = [];
      let before: number | undefined;
      for (;;) {
        const page = await store.scanEventsPage({ ...(roomId ? { roomId } : {}), ...(before ? { before } : {}), maxEvents: 3 });
        seen.push(...page.events.map((e) => (e.body as { content: string }).content));
        if (page.next === null) return seen;
        before = page.next;
      }
    };
    const names = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `e${to - 1 - i}`);
    expect(await walk()).toEqual(names(30, 50));
    expect(await walk("rare")).toEqual(["e45", "e40"]);
    expect(await walk("nobody")).toEqual([]);
  });
});

describe("highlighting", () => {
  it("places the match and cuts long texts around it", () => {
    expect(findMatch("Hello World", "world")).toEqual({ at: 6, length: 5 });
    expect(findMatch("Hello", "bye")).toBeNull();
    // A character whose lower case is longer: found, but not placed.
    expect(findMatch("İstanbul x", "x")).toEqual({ at: 0, length: 0 });
    const long = `${"a".repeat(100)}\nNEEDLE\n${"b".repeat(300)}`;
    const s = snippetOf({ text: long, ...(({ at, length }) => ({ matchAt: at, matchLength: length }))(findMatch(long, "needle")!) });
    expect(s.match).toBe("NEEDLE");
    expect(s.before.startsWith("…")).toBe(true);
    expect(s.before.endsWith("a ")).toBe(true);
    expect(s.after.length).toBeLessThan(200);
  });
});
