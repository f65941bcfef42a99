import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createRef } from "react";
import type { RoomAdapter } from "../../lib/auth/authTypes";
import { chatAttachmentMessage, frameBytes, RELAY_MAX_FRAME_BYTES } from "../../lib/room/relayMessages";
import type { ChatAttachment } from "../../lib/room/types";
import { ATTACHMENT_MAX_BYTES, Composer, FIELD_MAX_HEIGHT_PX, type ComposerHandle } from "./Composer";

const claude: RoomAdapter = {
  id: "claude",
  description: null,
  trust_scope: "confirm-each",
  usages: [
    { label: "fix", template: "fix the failing test" },
    { label: "review", template: "review --staged", description: "reads only" },
  ],
};
const codex: RoomAdapter = { id: "codex", description: "edits code", trust_scope: "confirm-each", usages: [] };
const echo: RoomAdapter = { id: "echo", trust_scope: "auto", usages: [] };

function setup(props: Partial<Parameters<typeof Composer>[0]> = {}) {
  const onSend = vi.fn();
  const onSendAttachment = vi.fn<(a: ChatAttachment) => void>();
  const onError = vi.fn();
  const ref = createRef<ComposerHandle>();
  render(
    <Composer
      ref={ref}
      disabled={false}
      adapters={[claude, codex, echo]}
      mentionSuggestions={["claude", "codex", "echo"]}
      onSend={onSend}
      onSendAttachment={onSendAttachment}
      onError={onError}
      {...props}
    />,
  );
  const field = screen.getByRole("textbox", { name: "消息" }) as HTMLTextAreaElement;
  return { onSend, onSendAttachment, onError, ref, field, user: userEvent.setup() };
}

const activeRow = () => screen.getByRole("option", { selected: true });
const nextFrame = () => act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));

describe("Composer mentions by keyboard", () => {
  it("lists every adapter after @, wraps with ArrowDown, and Enter picks without sending", async () => {
    const { field, user, onSend } = setup();
    await user.type(field, "@");
    expect(screen.getByRole("listbox", { name: "adapter 候选" })).toBeTruthy();
    expect(screen.getAllByRole("option")).toHaveLength(3);
    expect(activeRow().textContent).toContain("claude");
    expect(screen.getAllByText("审批")).toHaveLength(2);
    expect(screen.getByText("Claude Code · 写代码 / 跑命令 · confirm-each")).toBeTruthy();
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(activeRow().textContent).toContain("echo");
    await user.keyboard("{ArrowDown}");
    expect(activeRow().textContent).toContain("claude");
    await user.keyboard("{ArrowUp}");
    expect(activeRow().textContent).toContain("echo");
    await user.keyboard("{Enter}");
    expect(field.value).toBe("@echo ");
    expect(onSend).not.toHaveBeenCalled();
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("opens the usage menu for an adapter with usages and inserts the template", async () => {
    const { field, user, onSend } = setup();
    await user.type(field, "@CL");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([expect.stringContaining("claude")]);
    await user.keyboard("{Tab}");
    expect(field.value).toBe("@claude ");
    expect(screen.getByRole("listbox", { name: "参数候选" })).toBeTruthy();
    await user.type(field, "rev");
    await user.keyboard("{Enter}");
    expect(field.value).toBe("@claude review --staged");
    expect(onSend).not.toHaveBeenCalled();
    await nextFrame();
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("typing that goes on before the next frame keeps its caret after a pick", async () => {
    const { field, user } = setup();
    const frames: FrameRequestCallback[] = [];
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
    await user.type(field, "@cl");
    await user.keyboard("{Tab}");
    await user.keyboard("r");
    act(() => frames.splice(0).forEach((cb) => cb(0)));
    raf.mockRestore();
    await user.keyboard("ev{Enter}");
    expect(field.value).toBe("@claude review --staged");
  });

  it("sends with Enter when the filtered list is empty, and Escape closes the menu", async () => {
    const { field, user, onSend } = setup();
    await user.type(field, "@zz");
    expect(screen.queryByRole("listbox")).toBeNull();
    await user.keyboard("{Enter}");
    expect(onSend).toHaveBeenCalledWith("@zz");
    expect(field.value).toBe("");
    await user.type(field, "hi @");
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
    await user.keyboard("{Enter}");
    expect(onSend).toHaveBeenLastCalledWith("hi @");
  });

  it("picks with the mouse without losing the field's focus", async () => {
    const { field, user } = setup();
    await user.type(field, "x @co");
    fireEvent.mouseDown(screen.getByText("codex"));
    expect(field.value).toBe("x @codex ");
    await nextFrame();
    expect(document.activeElement).toBe(field);
  });

  it("falls back to the suggested ids without room adapters", async () => {
    const { field, user } = setup({ adapters: [], mentionSuggestions: ["claude", "codex", "echo", "mine"] });
    await user.type(field, "@");
    expect(screen.getAllByRole("option")).toHaveLength(4);
    expect(screen.getByText("（无描述, 自定义 adapter）")).toBeTruthy();
    expect(screen.queryByText("审批")).toBeNull();
  });
});

describe("Composer sending", () => {
  it("Shift+Enter breaks the line; Enter during composition does not send", async () => {
    const { field, user, onSend } = setup();
    await user.type(field, "a{Shift>}{Enter}{/Shift}b");
    expect(field.value).toBe("a\nb");
    fireEvent.compositionStart(field);
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.compositionEnd(field);
    fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    expect(onSend).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onSend).toHaveBeenCalledWith("a\nb");
  });

  it("keeps blank drafts from being sent", async () => {
    const { field, user, onSend } = setup();
    await user.type(field, "   ");
    expect((screen.getByRole("button", { name: "发送" }) as HTMLButtonElement).disabled).toBe(true);
    await user.keyboard("{Enter}");
    expect(onSend).not.toHaveBeenCalled();
  });

  it("disables everything and says so while connecting", () => {
    setup({ disabled: true });
    const field = screen.getByRole("textbox", { name: "消息" }) as HTMLTextAreaElement;
    expect(field.disabled).toBe(true);
    expect(field.placeholder).toBe("连接中…");
    for (const name of ["语音转文字", "发语音", "图片 / HTML", "发送"]) {
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    }
  });

  it("focusAgent prefixes the draft once", async () => {
    const { field, user, ref } = setup();
    act(() => ref.current!.focusAgent("claude"));
    expect(field.value).toBe("@claude interactive ");
    await user.clear(field);
    await user.type(field, "fix it");
    act(() => ref.current!.focusAgent("claude"));
    expect(field.value).toBe("@claude interactive fix it");
    act(() => ref.current!.focusAgent("claude"));
    expect(field.value).toBe("@claude interactive fix it");
    await nextFrame();
    expect(field.selectionStart).toBe(field.value.length);
  });
});

describe("Composer attachments", () => {
  const pick = (files: File[]) => {
    const input = screen.getByTestId("composer-file") as HTMLInputElement;
    fireEvent.change(input, { target: { files } });
  };

  it("sends only files of a known kind, one message each, in order", async () => {
    const { onSendAttachment } = setup();
    pick([
      new File(["%PDF"], "paper.pdf", { type: "application/pdf" }),
      new File(["png"], "a.png", { type: "image/png" }),
      new File(["<b>x</b>"], "page.HTM", { type: "" }),
    ]);
    await waitFor(() => expect(onSendAttachment).toHaveBeenCalledTimes(2));
    const [img, html] = onSendAttachment.mock.calls.map((c) => c[0]);
    expect(img).toMatchObject({ kind: "image", name: "a.png", mime: "image/png", size: 3 });
    expect(img!.dataUrl).toMatch(/^data:image\/png;base64,/);
    expect(html).toMatchObject({ kind: "html", name: "page.HTM", mime: "text/html" });
    expect(html!.dataUrl).toMatch(/^data:text\/html;base64,/);
  });

  it("the largest file it takes still fits one relay frame", async () => {
    const { onSendAttachment, onError } = setup();
    const name = `${"长".repeat(80)}.png`;
    pick([new File([new Uint8Array(ATTACHMENT_MAX_BYTES)], name, { type: "image/png" })]);
    await waitFor(() => expect(onSendAttachment).toHaveBeenCalledTimes(1), { timeout: 10_000 });
    expect(frameBytes(chatAttachmentMessage(onSendAttachment.mock.calls[0]![0]))).toBeLessThanOrEqual(RELAY_MAX_FRAME_BYTES);
    expect(onError).not.toHaveBeenCalled();
  });

  it("says so when the room refuses an attachment as too big", async () => {
    const { onError } = setup({ onSendAttachment: () => false });
    pick([new File(["png"], "a.png", { type: "image/png" })]);
    await waitFor(() => expect(onError).toHaveBeenCalledWith(expect.stringMatching(/^文件太大.*a\.png$/)));
  });

  it("refuses a file too big for one relay frame with a message", async () => {
    const { onSendAttachment, onError } = setup();
    const big = new File([new Uint8Array(ATTACHMENT_MAX_BYTES + 1)], "huge.png", { type: "image/png" });
    pick([big, new File(["ok"], "small.png", { type: "image/png" })]);
    await waitFor(() => expect(onSendAttachment).toHaveBeenCalledTimes(1));
    expect(onError).toHaveBeenCalledWith(expect.stringContaining("huge.png"));
    expect(onSendAttachment.mock.calls[0]![0].name).toBe("small.png");
  });
});

describe("Composer failures and voice", () => {
  it("says so when a file cannot be read, and stops there", async () => {
    vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader) {
      setTimeout(() => this.onerror?.(new ProgressEvent("error") as ProgressEvent<FileReader>));
    });
    const { onSendAttachment, onError } = setup();
    fireEvent.change(screen.getByTestId("composer-file"), {
      target: { files: [new File(["a"], "a.png", { type: "image/png" }), new File(["b"], "b.png", { type: "image/png" })] },
    });
    await waitFor(() => expect(onError).toHaveBeenCalledWith("无法读取文件: a.png"));
    expect(onSendAttachment).not.toHaveBeenCalled();
    vi.restoreAllMocks();
  });

  it("says so when there is no microphone", async () => {
    const { onError, user } = setup();
    await user.click(screen.getByRole("button", { name: "发语音" }));
    expect(onError).toHaveBeenCalledWith(expect.stringContaining("无法使用麦克风"));
    expect(screen.getByRole("button", { name: "发语音" })).toBeTruthy();
  });

  it("records a clip, sends it as a voice message and releases the microphone", async () => {
    const stop = vi.fn();
    class FakeRecorder {
      mimeType = "";
      ondataavailable: ((e: { data: Blob }) => void) | null = null;
      onstop: (() => void) | null = null;
      start() {}
      stop() {
        this.ondataavailable?.({ data: new Blob(["voice"]) });
        this.ondataavailable?.({ data: new Blob([]) });
        this.onstop?.();
      }
    }
    vi.stubGlobal("MediaRecorder", FakeRecorder);
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: { getUserMedia: async () => ({ getTracks: () => [{ stop }] }) },
    });
    try {
      const { onSendAttachment, user } = setup();
      await user.click(screen.getByRole("button", { name: "发语音" }));
      await user.click(await screen.findByRole("button", { name: "停止录音" }));
      await waitFor(() => expect(onSendAttachment).toHaveBeenCalledTimes(1));
      const clip = onSendAttachment.mock.calls[0]![0];
      expect(clip).toMatchObject({ kind: "audio", mime: "audio/webm", size: 5 });
      expect(clip.name).toMatch(/^voice-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.webm$/);
      expect(stop).toHaveBeenCalled();
      expect(screen.getByRole("button", { name: "发语音" })).toBeTruthy();
    } finally {
      vi.unstubAllGlobals();
      Reflect.deleteProperty(navigator, "mediaDevices");
    }
  });

  it("starts one recorder however often it is pressed while access is pending, and stops every stream", async () => {
    class FakeRecorder {
      static made = 0;
      state = "inactive";
      mimeType = "";
      ondataavailable: ((e: { data: Blob }) => void) | null = null;
      onstop: (() => void) | null = null;
      constructor() {
        FakeRecorder.made += 1;
      }
      start() {
        this.state = "recording";
      }
      stop() {
        this.state = "inactive";
        this.ondataavailable?.({ data: new Blob(["v"]) });
        this.onstop?.();
      }
    }
    const streams: { stopped: boolean }[] = [];
    const grants: (() => void)[] = [];
    const getUserMedia = vi.fn(
      () =>
        new Promise((resolve) => {
          const track = { stopped: false, stop: () => void (track.stopped = true) };
          streams.push(track);
          grants.push(() => resolve({ getTracks: () => [track] }));
        }),
    );
    vi.stubGlobal("MediaRecorder", FakeRecorder);
    Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { getUserMedia } });
    try {
      const { onSendAttachment, user } = setup();
      const button = screen.getByRole("button", { name: "发语音" });
      await user.click(button);
      await user.click(button);
      await act(async () => grants.forEach((grant) => grant()));
      expect(FakeRecorder.made).toBe(1);
      await user.click(await screen.findByRole("button", { name: "停止录音" }));
      await waitFor(() => expect(onSendAttachment).toHaveBeenCalledTimes(1));
      expect(streams.length).toBeGreaterThan(0);
      expect(streams.every((t) => t.stopped)).toBe(true);

      // Taken away while access is pending: the stream granted afterwards is released at once.
      FakeRecorder.made = 0;
      await user.click(screen.getByRole("button", { name: "发语音" }));
      cleanup();
      await act(async () => grants.at(-1)!());
      expect(FakeRecorder.made).toBe(0);
      expect(streams.every((t) => t.stopped)).toBe(true);
    } finally {
      vi.unstubAllGlobals();
      Reflect.deleteProperty(navigator, "mediaDevices");
    }
  });
});

describe("Composer height", () => {
  /** A stand-in for the engine's layout: 20 characters a line, 24 px a line plus 18 px of padding,
   *  one row high without a height of its own. Counts the measurements that set the height back to
   *  auto (each lays out the room again). */
  function laidOut(field: HTMLTextAreaElement) {
    const content = () => 18 + 24 * field.value.split("\n").reduce((n, line) => n + Math.max(1, Math.ceil(line.length / 20)), 0);
    let height = "";
    const probe = { resets: 0 };
    Object.defineProperty(field.style, "height", {
      get: () => height,
      set: (v: string) => {
        if (v === "auto") probe.resets++;
        height = v;
      },
    });
    const client = () => (height === "" || height === "auto" ? 42 : parseInt(height, 10));
    Object.defineProperty(field, "clientHeight", { get: client });
    Object.defineProperty(field, "scrollHeight", { get: () => Math.max(content(), client()) });
    return { probe, height: () => height };
  }

  it("grows with wrapped lines up to the cap and shrinks back, measuring only when it must", async () => {
    const { field, user } = setup();
    const layout = laidOut(field);
    await user.type(field, "short line");
    expect(layout.probe.resets).toBe(0);
    expect(layout.height()).toBe("");
    await user.type(field, " that now wraps");
    expect(layout.height()).toBe("66px");
    const grown = layout.probe.resets;
    await user.type(field, " more");
    expect(layout.probe.resets).toBe(grown);
    await user.type(field, "{Backspace}".repeat(20));
    expect(layout.height()).toBe("42px");
    await user.type(field, "x".repeat(200));
    expect(layout.height()).toBe(`${FIELD_MAX_HEIGHT_PX}px`);
    const capped = layout.probe.resets;
    await user.type(field, "yyyy");
    expect(layout.probe.resets).toBe(capped);
    await user.clear(field);
    expect(layout.height()).toBe("42px");
  });
});
