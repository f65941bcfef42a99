import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Terminal } from "@xterm/xterm";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mockColorScheme } from "../../test-utils/colorScheme";
import { TerminalBlock, type TerminalBlockProps } from "./TerminalBlock";
import { CANCEL_TIMEOUT_MS } from "./useCancel";
import { MAX_ACK_REREPORTS } from "./sizeReports";
import { createTerminalWidget, finishedFrameHeight, MIN_COLS } from "./terminalWidget";
import type { AgentOutputListener } from "../../lib/room/types";

let touchScreen = false;

beforeEach(() => {
  mockColorScheme(false);
  touchScreen = false;
  // The colour-scheme stub answers every query; pointer queries answer for the device here.
  const colour = window.matchMedia;
  window.matchMedia = (query: string) =>
    query.includes("pointer") ? ({ matches: touchScreen, media: query } as MediaQueryList) : colour(query);
});
afterEach(() => {
  vi.useRealTimers();
  document.documentElement.removeAttribute("data-theme");
});

interface Sent {
  inputs: string[];
  sizes: string[];
  cancels: number;
}

function setup(change: Partial<TerminalBlockProps> = {}) {
  const sent: Sent = { inputs: [], sizes: [], cancels: 0 };
  const base: TerminalBlockProps = {
    adapter: "coder",
    invocationId: "inv_0123456789abc",
    text: "",
    isComplete: false,
    ts: Date.now(),
    compact: false,
    onInput: (_, d) => sent.inputs.push(d),
    onResize: (_, c, r) => sent.sizes.push(`${c}x${r}`),
    onCancel: () => sent.cancels++,
    ...change,
  };
  const view = render(<TerminalBlock {...base} />);
  const update = (next: Partial<TerminalBlockProps>) => {
    Object.assign(base, next);
    view.rerender(<TerminalBlock {...base} />);
  };
  return { sent, update, view };
}

/** The widget is loaded lazily; creation is done once the first frame's reports are in. */
async function created(sent: Sent) {
  await waitFor(() => expect(sent.sizes.length).toBeGreaterThanOrEqual(2), { timeout: 5000 });
}

function bridge(): HTMLInputElement {
  return document.querySelector<HTMLInputElement>(".term-ime")!;
}

function commit(text: string) {
  fireEvent.compositionStart(bridge());
  fireEvent.compositionEnd(bridge(), { data: text });
}

function screenText(): string {
  return [...document.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent?.trimEnd()).join("\n").trimEnd();
}

describe("TerminalBlock focus when shown", () => {
  it.each<[string, Partial<TerminalBlockProps>, boolean]>([
    ["another member's invocation leaves the focus alone", {}, false],
    ["the caller's, while the composer holds text, leaves it alone", { focusOnShow: () => false }, false],
    ["the caller's, with an empty composer, takes it", { focusOnShow: () => true }, true],
  ])("%s", async (_, props, takes) => {
    const field = document.createElement("textarea");
    document.body.append(field);
    field.focus();
    const { sent } = setup(props);
    await created(sent);
    await act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));
    expect(document.activeElement === field).toBe(!takes);
    // Expanding is the user's own act: it always focuses the terminal.
    fireEvent.click(screen.getByRole("button", { name: "放大终端" }));
    await waitFor(() => expect(document.activeElement).not.toBe(field));
    field.remove();
  }, 20_000);
});

describe("TerminalBlock sizes", () => {
  it("reports the unmeasurable widget's 80×24 at creation, again on expand, and answers disagreeing acks up to a bound", async () => {
    const { sent, update } = setup();
    await created(sent);
    expect(new Set(sent.sizes)).toEqual(new Set(["80x24"]));
    const atCreation = sent.sizes.length;

    fireEvent.click(screen.getByRole("button", { name: "放大终端" }));
    await waitFor(() => expect(sent.sizes.length).toBe(atCreation + 1));
    expect(screen.getByRole("button", { name: "收起终端" })).toBeTruthy();

    update({ resizeAck: { cols: 80, rows: 24 } });
    expect(sent.sizes.length).toBe(atCreation + 1);
    for (let i = 0; i < MAX_ACK_REREPORTS + 2; i++) update({ resizeAck: { cols: 120, rows: 40 } });
    expect(sent.sizes.length).toBe(atCreation + 1 + MAX_ACK_REREPORTS);
    expect(sent.sizes.at(-1)).toBe("80x24");
  });

  it("keeps at least the minimum columns after a window-resize refit, reporting both sizes", () => {
    const host = document.createElement("div");
    document.body.append(host);
    // A fit that finds room for only 30 columns.
    class NarrowFit {
      private term: Terminal | null = null;
      activate(t: Terminal) {
        this.term = t;
      }
      dispose() {}
      fit() {
        this.term!.resize(30, 20);
      }
    }
    const sizes: string[] = [];
    const widget = createTerminalWidget(host, { Terminal, FitAddon: NarrowFit as never }, {
      onData: () => {},
      onResize: (s) => sizes.push(`${s.cols}x${s.rows}`),
      onCursor: () => {},
      onLink: () => {},
    });
    widget.fitWithMinimum();
    expect(sizes).toEqual(["30x20", `${MIN_COLS}x20`]);
    expect(widget.size()).toEqual({ cols: MIN_COLS, rows: 20 });
    widget.dispose();
    host.remove();
  });
});

describe("terminal hyperlinks", () => {
  it("hand every target to onLink instead of the widget's confirm() and window.open", () => {
    const host = document.createElement("div");
    document.body.append(host);
    const links: string[] = [];
    const confirm = vi.spyOn(window, "confirm");
    const open = vi.spyOn(window, "open");
    const widget = createTerminalWidget(host, { Terminal, FitAddon: class { activate() {} dispose() {} fit() {} } as never }, {
      onData: () => {},
      onResize: () => {},
      onCursor: () => {},
      onLink: (text) => links.push(text),
    });
    const range = { start: { x: 1, y: 1 }, end: { x: 5, y: 1 } };
    const handler = widget.term.options.linkHandler!;
    expect(handler.allowNonHttpProtocols).toBe(true);
    handler.activate(new MouseEvent("click"), "https://example.com/x", range);
    handler.activate(new MouseEvent("click"), "file:///etc/passwd", range);
    expect(links).toEqual(["https://example.com/x", "file:///etc/passwd"]);
    expect(confirm).not.toHaveBeenCalled();
    expect(open).not.toHaveBeenCalled();
    widget.dispose();
    host.remove();
    vi.restoreAllMocks();
  });
});

describe("TerminalBlock input", () => {
  it("sends a committed phrase as one input, still when stale, and nothing once complete", async () => {
    const { sent, update } = setup();
    await created(sent);
    commit("你好世界");
    expect(sent.inputs).toEqual(["你好世界"]);

    update({ stale: true });
    fireEvent.paste(bridge(), { clipboardData: { getData: () => "ls -la" } });
    expect(sent.inputs).toEqual(["你好世界", "ls -la"]);

    update({ isComplete: true, eofReason: "done" });
    commit("再见");
    fireEvent.paste(bridge(), { clipboardData: { getData: () => "rm" } });
    expect(sent.inputs).toEqual(["你好世界", "ls -la"]);
  });

  it("ignores the repeated text right after a composition and sends soft-keyboard edits", async () => {
    const { sent } = setup();
    await created(sent);
    commit("中");
    fireEvent.input(bridge(), { inputType: "insertText", data: "中" });
    expect(sent.inputs).toEqual(["中"]);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    const soft = (inputType: string, data: string | null = null) => bridge().dispatchEvent(new InputEvent("input", { inputType, data }));
    soft("insertText", "a");
    soft("insertParagraph");
    soft("deleteContentBackward");
    expect(sent.inputs).toEqual(["中", "a", "\r", "\x7f"]);
  });

  it("lets Ctrl+C through mid-composition and moves the focus to the widget", async () => {
    const { sent } = setup();
    await created(sent);
    bridge().focus();
    fireEvent.compositionStart(bridge());
    const ctrlC = new KeyboardEvent("keydown", { key: "c", ctrlKey: true, bubbles: true, cancelable: true });
    bridge().dispatchEvent(ctrlC);
    expect(ctrlC.defaultPrevented).toBe(false);
    expect(document.activeElement?.classList.contains("xterm-helper-textarea")).toBe(true);
  });
});

describe("TerminalBlock output", () => {
  it("writes appended text only, with bare line feeds returning to column 0, and restarts when text shrinks", async () => {
    const { sent, update } = setup({ text: "one\ntwo" });
    await created(sent);
    await waitFor(() => expect(screenText()).toBe("one\ntwo"));
    update({ text: "one\ntwo\x1b[31m red\x1b[0m" });
    await waitFor(() => expect(screenText()).toBe("one\ntwo red"));
    update({ text: "new" });
    await waitFor(() => expect(screenText()).toBe("new"));
  });

  it("takes output from the live stream: everything so far, then each piece", async () => {
    let listener: AgentOutputListener | null = null;
    const subscribeOutput = vi.fn((_: string, l: AgentOutputListener) => {
      listener = l;
      l("so far ");
      return () => {
        listener = null;
      };
    });
    const { sent, view } = setup({ text: "lagging", subscribeOutput });
    await created(sent);
    listener!("and more");
    await waitFor(() => expect(screenText()).toBe("so far and more"));
    view.unmount();
    expect(listener).toBeNull();
  });
});

describe("TerminalBlock cancel", () => {
  const cancelDot = () => screen.queryByRole("button", { name: "取消" });

  it("goes cancelling → unresponded after the wait; force clean-up sends nothing and brings the dot back", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { sent } = setup();
    fireEvent.click(cancelDot()!);
    expect(sent.cancels).toBe(1);
    expect(screen.getByText("正在取消…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "正在取消" })).toHaveProperty("disabled", true);
    act(() => vi.advanceTimersByTime(CANCEL_TIMEOUT_MS - 1));
    expect(screen.getByText("正在取消…")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("取消请求未响应，可点上方按钮强制清理本地状态")).toBeTruthy();
    expect(cancelDot()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "强制清理本地状态" }));
    expect(sent.cancels).toBe(1);
    expect(cancelDot()).toBeTruthy();
    expect(document.querySelector(".term-status")).toBeNull();
  });

  it("returns to idle when the cancelled end arrives in time", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { update } = setup();
    fireEvent.click(cancelDot()!);
    update({ isComplete: true, eofReason: "cancelled" });
    act(() => vi.advanceTimersByTime(CANCEL_TIMEOUT_MS * 2));
    expect(screen.getByText("✓ 完成")).toBeTruthy();
    expect(screen.getByText("已取消")).toBeTruthy();
    expect(cancelDot()).toBeNull();
    expect(screen.queryByRole("button", { name: "正在取消" })).toBeNull();
  });

  it("shows the status but no clean-up button in a compact block", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    setup({ compact: true });
    fireEvent.click(cancelDot()!);
    act(() => vi.advanceTimersByTime(CANCEL_TIMEOUT_MS));
    expect(screen.getByText("取消请求未响应，可点上方按钮强制清理本地状态")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "强制清理本地状态" })).toBeNull();
  });

  it("gives an early end with no output a complete, empty block", () => {
    setup({ isComplete: true, eofReason: "done" });
    expect(screen.getByText("已完成")).toBeTruthy();
    expect(cancelDot()).toBeNull();
    expect(screen.getByText("✓ 完成")).toBeTruthy();
  });
});

describe("TerminalBlock touch input bar", () => {
  it("sends lines with Enter, a bare Enter, and DEL for Backspace on an empty field; gone once complete", async () => {
    touchScreen = true;
    const { sent, update } = setup();
    await created(sent);
    const bar = screen.getByPlaceholderText("在此输入...（回车=Enter，长按看历史）");
    fireEvent.change(bar, { target: { value: "yes" } });
    fireEvent.keyDown(bar, { key: "Enter" });
    expect((bar as HTMLInputElement).value).toBe("");
    fireEvent.keyDown(bar, { key: "Enter" });
    fireEvent.keyDown(bar, { key: "Backspace" });
    expect(sent.inputs).toEqual(["yes\r", "\r", "\x7f"]);
    update({ isComplete: true });
    expect(screen.queryByPlaceholderText("在此输入...（回车=Enter，长按看历史）")).toBeNull();
  });

  it("is absent on a device with a fine pointer", () => {
    setup();
    expect(screen.queryByPlaceholderText("在此输入...（回车=Enter，长按看历史）")).toBeNull();
  });
});

describe("TerminalBlock height once finished", () => {
  it.each([
    ["one line keeps the least height", 1, 320, 72],
    ["a few lines take just their rows", 10, 360, 200],
    ["long output keeps the frame's own height", 100, 360, 360],
    ["the narrow frame's own height is the most", 30, 320, 320],
  ])("%s", (_, rows, natural, height) => {
    expect(finishedFrameHeight(rows, 15, natural)).toBe(height);
  });

  it("counts the rows that show output, not the empty ones below", async () => {
    const host = document.createElement("div");
    document.body.append(host);
    const { FitAddon } = await import("@xterm/addon-fit");
    const widget = createTerminalWidget(host, { Terminal, FitAddon }, { onData: () => {}, onResize: () => {}, onCursor: () => {}, onLink: () => {} });
    expect(widget.usedRows()).toBe(0);
    widget.write("a\n\nb\n\n\n");
    await waitFor(() => expect(widget.usedRows()).toBe(3));
    widget.dispose();
    host.remove();
  });

  it("a finished block shrinks to its output; running or expanded it keeps the frame's height", async () => {
    // jsdom lays nothing out: a frame 360 px high and rows 15 px high stand in for the browser.
    const offset = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("term-frame") ? 360 : 0;
    });
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const row = this.parentElement?.classList.contains("xterm-rows") === true;
      return { width: row ? 800 : 0, height: row ? 15 : 0 } as DOMRect;
    });
    try {
      const { sent, update } = setup({ text: "one line\r\n" });
      await created(sent);
      const frame = document.querySelector<HTMLElement>(".term-frame")!;
      await waitFor(() => expect(screenText()).toBe("one line"));
      expect(frame.style.height).toBe("");
      update({ isComplete: true, eofReason: "done" });
      await waitFor(() => expect(frame.style.height).toBe("72px"));
      fireEvent.click(screen.getByRole("button", { name: "放大终端" }));
      await waitFor(() => expect(frame.style.height).toBe(""));
    } finally {
      offset.mockRestore();
      rect.mockRestore();
    }
  });
});
