// Terminal rows of the message list over a real room session: which ones keep a widget while
// the list scrolls, and what one shows when it comes back.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mockColorScheme } from "../../test-utils/colorScheme";
import { RoomSession } from "../../lib/room/roomSession";
import { FakeWebSocket, installFakeWebSocket } from "../../lib/room/testing/fakeWebSocket";
import { MessageList } from "./MessageList";

const ROW_PX = 40;
const realWebSocket = globalThis.WebSocket;
let roomCounter = 0;

beforeEach(() => {
  mockColorScheme(false);
  installFakeWebSocket();
  // jsdom lays nothing out; the virtual list needs a viewport and row heights.
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(ROW_PX);
});
afterEach(() => {
  vi.restoreAllMocks();
  globalThis.WebSocket = realWebSocket;
  FakeWebSocket.reset();
});

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
const output = (inv: string, text: string) => JSON.stringify({ kind: "agent-output", adapter_id: "coder", invocation_id: inv, data_b64: b64(text) });

/** A room with one run near the top and `chat` messages after it; the view is at the top. */
async function roomWithRun(chat: number) {
  const session = new RoomSession({ roomId: `rows-${++roomCounter}`, deviceId: "anon-me0001" });
  await session.start();
  const ws = FakeWebSocket.last();
  ws.serverOpen();
  ws.serverMessage(output("run", "\x1b[31mred start\x1b[0m\n"));
  for (let i = 0; i < chat; i++) ws.serverMessage(`hello ${i}`);
  const sent: string[] = [];
  function View() {
    const { messages } = useSyncExternalStore(session.subscribe, session.getSnapshot);
    const shown = messages.map((m) => ({ ...m, ts: m.receivedAt }));
    return <MessageList messages={shown} sendRaw={(t) => sent.push(t)} subscribeAgentOutput={session.subscribeAgentOutput} />;
  }
  const view = render(<View />);
  const list = view.container.querySelector<HTMLElement>(".message-list")!;
  const scrollTo = (top: number) =>
    act(() => {
      list.scrollTop = top;
      list.dispatchEvent(new Event("scroll"));
    });
  return { session, ws, view, sent, scrollTo };
}

const frame = () => document.querySelector<HTMLElement>(".term-frame");
/** The terminal's rows as drawn, with the foreground colour classes of their spans. */
function drawnRows(): { text: string; colours: string[] }[] {
  return [...document.querySelectorAll(".xterm-rows > div")].map((row) => ({
    text: row.textContent?.trimEnd() ?? "",
    colours: [...row.querySelectorAll("span")].flatMap((s) => [...s.classList].filter((c) => c.startsWith("xterm-fg-"))),
  }));
}
const frames = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
const widgetReady = () => waitFor(() => expect(document.querySelector(".term-frame .xterm-helper-textarea")).toBeTruthy(), { timeout: 5000 });

describe("terminal rows while scrolling", () => {
  it.each<[string, () => void, boolean]>([
    ["an idle one gives up its widget", () => {}, false],
    ["one being typed into stays", () => fireEvent.focus(document.querySelector(".xterm-helper-textarea")!), true],
    ["an enlarged one stays", () => fireEvent.click(screen.getByRole("button", { name: "放大终端" })), true],
    ["one waiting for its cancel to be answered stays", () => fireEvent.click(screen.getByRole("button", { name: "取消" })), true],
  ])("far from the viewport, %s", async (_, hold, stays) => {
    const { scrollTo, sent, session } = await roomWithRun(300);
    const sizes = () => sent.filter((t) => t.includes("terminal-resize")).length;
    // Created: the first fit and the expand step have both reported.
    await waitFor(() => expect(sizes()).toBe(2), { timeout: 5000 });
    act(hold);
    await frames();
    const before = sizes();
    scrollTo(ROW_PX * 250);
    expect(screen.queryByText("hello 0")).toBeNull();
    expect(frame() !== null).toBe(stays);
    // Back at the top the block is there either way, and reports no size it reported before.
    scrollTo(0);
    await widgetReady();
    await frames();
    expect(sizes()).toBe(before);
    session.end();
  });

  it.each([
    ["still running", false],
    ["finished while away, from the store", true],
  ])("comes back, %s, showing the run's kept output with its colours, including what streamed while it was away", async (_, finish) => {
    const { ws, scrollTo, session } = await roomWithRun(300);
    await widgetReady();
    await waitFor(() => expect(drawnRows()[0]).toEqual({ text: "red start", colours: ["xterm-fg-1"] }));
    scrollTo(ROW_PX * 250);
    expect(frame()).toBeNull();
    // Far more than the widget's history, in alternating colours, while nothing draws it.
    for (let i = 0; i < 3000; i += 100) {
      const lines = Array.from({ length: 100 }, (_, k) => `\x1b[3${2 + ((i + k) % 2)}mline ${i + k}\x1b[0m\n`).join("");
      ws.serverMessage(output("run", lines));
    }
    if (finish) ws.serverMessage(JSON.stringify({ kind: "agent-output-eof", adapter_id: "coder", invocation_id: "run", reason: "done" }));
    await waitFor(() => expect(session.getSnapshot().messages[0]).toMatchObject({ isComplete: finish, text: finish ? "" : expect.any(String) }));
    scrollTo(0);
    await widgetReady();
    await waitFor(() => expect(drawnRows().some((r) => r.text === "line 2999")).toBe(true));
    const rows = drawnRows().filter((r) => r.text.startsWith("line "));
    // The screen shows the newest lines in order, each in its own colour.
    const numbers = rows.map((r) => Number(r.text.slice(5)));
    expect(numbers).toEqual(numbers.map((_, k) => 3000 - numbers.length + k));
    for (const r of rows) expect(r.colours).toEqual([Number(r.text.slice(5)) % 2 ? "xterm-fg-3" : "xterm-fg-2"]);
    session.end();
  });
});
