import { describe, expect, it, vi } from "vitest";
import { maybeNotify } from "../alerts";
import { agentOutputDecoders } from "./agentOutputDecoders";
import { RoomSession } from "./roomSession";
import { OUTPUT_PUBLISH_INTERVAL_MS } from "./runTracker";
import { RUN_KEEP_LINES } from "./runArchive";
import { chunk, DEVICE, eof, openRoom, settle, withRoomFixture } from "./testing/roomFixture";

vi.mock("../alerts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../alerts")>()),
  maybeNotify: vi.fn(async () => {}),
}));

withRoomFixture();

describe("agent output", () => {
  it("a character split across chunks shows whole once the second chunk arrives", async () => {
    const { session, ws } = await openRoom();
    const bytes = new TextEncoder().encode("→ok"); // "→" is three bytes
    ws.serverMessage(chunk("inv1", bytes.slice(0, 2)));
    expect(session.getSnapshot().messages[0]).toMatchObject({ id: "agent_inv1", device: "coder", text: "", isAgent: true, isComplete: false });
    ws.serverMessage(chunk("inv1", bytes.slice(2)));
    vi.advanceTimersByTime(OUTPUT_PUBLISH_INTERVAL_MS);
    expect(session.getSnapshot().messages[0]!.text).toBe("→ok");
  });

  it("interleaved invocations give one entry each with only their own output", async () => {
    const { session, ws } = await openRoom();
    ws.serverMessage(chunk("a", "a1 "));
    ws.serverMessage(chunk("b", "b1 ", "other"));
    ws.serverMessage(chunk("a", "a2"));
    ws.serverMessage("hello in between");
    ws.serverMessage(chunk("b", "b2", "other"));
    vi.advanceTimersByTime(OUTPUT_PUBLISH_INTERVAL_MS);
    expect(session.getSnapshot().messages.map((m) => [m.id, m.text])).toEqual([
      ["agent_a", "a1 a2"],
      ["agent_b", "b1 b2"],
      [expect.stringMatching(/^remote_/), "hello in between"],
    ]);
  });

  it("streams chunks to subscribers at once while the list is redrawn at most every interval", async () => {
    const { session, ws } = await openRoom();
    const redraws = vi.fn();
    ws.serverMessage(chunk("inv", "first "));
    session.subscribe(redraws);
    const got: string[] = [];
    session.subscribeAgentOutput("inv", (t) => got.push(t));
    for (let i = 0; i < 50; i++) ws.serverMessage(chunk("inv", `${i} `));
    expect(got[0]).toBe("first ");
    expect(got).toHaveLength(51);
    expect(redraws).not.toHaveBeenCalled();
    const late: string[] = [];
    session.subscribeAgentOutput("inv", (t) => late.push(t));
    expect(late).toEqual([`first ${Array.from({ length: 50 }, (_, i) => `${i} `).join("")}`]);
    vi.advanceTimersByTime(OUTPUT_PUBLISH_INTERVAL_MS);
    expect(redraws).toHaveBeenCalledTimes(1);
    expect(session.getSnapshot().messages[0]!.text).toBe(late[0]);
    ws.serverMessage(eof("inv"));
    expect(session.getSnapshot().messages[0]).toMatchObject({ text: late[0], isComplete: true });
  });

  it("a long run keeps only its recent output, with the colour in force, while a live subscriber gets every piece", async () => {
    const { session, ws } = await openRoom();
    const live: string[] = [];
    ws.serverMessage(chunk("inv", "\x1b[1;33mbuild log\n"));
    session.subscribeAgentOutput("inv", (t) => live.push(t));
    const keptNow = () => {
      let kept = "";
      session.subscribeAgentOutput("inv", (t) => (kept = t))();
      return kept;
    };
    let longest = 0;
    for (let i = 0; i < 20_000; i += 500) {
      ws.serverMessage(chunk("inv", Array.from({ length: 500 }, (_, k) => `line ${i + k}\n`).join("")));
      longest = Math.max(longest, keptNow().split("\n").length - 1);
    }
    // Bounded while it streams (twice the kept lines, plus one piece), however long it runs.
    expect(longest).toBeLessThanOrEqual(2 * RUN_KEEP_LINES + 500);
    const kept = keptNow();
    expect(kept.startsWith("\x1b[1;33mline ")).toBe(true);
    expect(kept.endsWith("line 19999\n")).toBe(true);
    expect(kept.split("\n").length - 1).toBeGreaterThanOrEqual(RUN_KEEP_LINES);
    expect(live.join("")).toBe("\x1b[1;33mbuild log\n" + Array.from({ length: 20_000 }, (_, k) => `line ${k}\n`).join(""));
    vi.advanceTimersByTime(OUTPUT_PUBLISH_INTERVAL_MS);
    expect(session.getSnapshot().messages[0]!.text).toBe(kept);
  });

  it("a finished run's output is left to the store, read from there for a terminal, and survives a repeated end and re-entering", async () => {
    const { roomId, session, ws } = await openRoom();
    const output = "\x1b[32mgreen\x1b[0m done\r\n";
    ws.serverMessage(chunk("r", output));
    ws.serverMessage(eof("r", "done"));
    await settle();
    expect(session.getSnapshot().messages[0]).toMatchObject({ text: "", isComplete: true, eofReason: "done" });
    const got: string[] = [];
    const leave = session.subscribeAgentOutput("r", (t) => got.push(t));
    expect(got).toEqual([]);
    await settle();
    expect(got).toEqual([output]);
    leave();
    ws.serverMessage(eof("r", "done"));
    await settle();
    session.end();

    const again = new RoomSession({ roomId, deviceId: DEVICE });
    await again.start();
    expect(again.getSnapshot().messages[0]).toMatchObject({ text: "", isComplete: true });
    const back: string[] = [];
    again.subscribeAgentOutput("r", (t) => back.push(t));
    await settle();
    expect(back).toEqual([output]);
    again.end();
  });

  it("an end for an unseen invocation adds a complete empty entry and alerts as a mention", async () => {
    const { roomId, session, ws } = await openRoom();
    ws.serverMessage(eof("ghost", "timeout_kill"));
    expect(session.getSnapshot().messages).toMatchObject([
      { id: "agent_ghost", device: "coder", text: "", isAgent: true, invocationId: "ghost", isComplete: true, eofReason: "timeout_kill" },
    ]);
    expect(maybeNotify).toHaveBeenCalledWith({ roomId, title: "@coder 完成", body: `# ${roomId}`, mentionedMe: true });
  });

  it("an end discards a held-back partial character and frees the decoder", async () => {
    const { session, ws } = await openRoom();
    ws.serverMessage(chunk("p", new Uint8Array([0x68, 0xe2, 0x86])));
    expect(agentOutputDecoders.has("p")).toBe(true);
    ws.serverMessage(eof("p"));
    expect(agentOutputDecoders.has("p")).toBe(false);
    expect(session.getSnapshot().messages[0]).toMatchObject({ text: "h", isComplete: true });
    expect(session.getSnapshot().messages[0]).not.toHaveProperty("eofReason");
  });

  it("legacy lines aggregate without a separator and their end keeps stale", async () => {
    const { session, ws } = await openRoom();
    ws.serverMessage("[coder#old] line 1\n");
    ws.serverMessage("[coder#old] line 2");
    ws.serverMessage('{"kind":"invocation-list","active":[]}');
    ws.serverMessage("[coder#old]  <EOF> ");
    expect(session.getSnapshot().messages).toMatchObject([{ id: "agent_old", text: "line 1\nline 2", stale: true, isComplete: true }]);
    expect(maybeNotify).toHaveBeenCalledTimes(1);
  });

  it("resize acknowledgements land on the invocation's entry", async () => {
    const { session, ws } = await openRoom();
    ws.serverMessage(chunk("r", "x"));
    ws.serverMessage(JSON.stringify({ kind: "terminal-resize-ack", invocation_id: "r", cols: 100, rows: 30 }));
    ws.serverMessage(JSON.stringify({ kind: "terminal-resize-ack", invocation_id: "r", cols: "100", rows: 30 }));
    expect(session.getSnapshot().messages[0]!.resizeAck).toEqual({ cols: 100, rows: 30 });
    expect(session.getSnapshot().messages).toHaveLength(2);
  });
});
