import { act, fireEvent, render, screen, within } from "@testing-library/react";
import type { BubbleMessage } from "../../lib/conversation/listItems";
import { hashColor } from "../../lib/conversation/avatar";
import { inferAuthBase } from "../../lib/auth/authBase";
import { Avatar } from "./Avatar";
import { ExpandableMedia } from "./ExpandableMedia";
import { DeliveryActionsContext } from "./deliveryActions";
import { FLASH_MS, MessageList } from "./MessageList";
import { TerminalBlock } from "../terminal/TerminalBlock";

// The real block, counted: redraws of terminal rows are observable.
vi.mock("../terminal/TerminalBlock", async (importOriginal) => {
  const real = await importOriginal<typeof import("../terminal/TerminalBlock")>();
  return { ...real, TerminalBlock: vi.fn(real.TerminalBlock) };
});

const NOW = Date.now();
const msg = (id: string, extra: Partial<BubbleMessage> = {}): BubbleMessage => ({ id, device: "bob", text: `text ${id}`, ts: NOW, ...extra });

/** jsdom lays nothing out: give the scroller a height so scrolling to the end is observable. */
function fakeScrollHeight(height: () => number) {
  return vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(height);
}

// jsdom lays nothing out; the virtual list needs a viewport to draw rows into.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(40);
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("MessageList", () => {
  it("shows only the hint when empty, then a 今天 divider with the first message", () => {
    const { container, rerender } = render(<MessageList messages={[]} />);
    expect(container.textContent).toBe("（这里还很安静。打开另一个 tab，URL 加 ?device=bob 模拟另一个人。）");
    rerender(<MessageList messages={[msg("a")]} />);
    expect(screen.getByRole("separator").textContent).toBe("今天");
    expect(screen.getByText("text a")).toBeTruthy();
  });

  it("offers the given action instead of the address hint where there is no address bar", () => {
    const { container } = render(<MessageList messages={[]} emptyAction={<button type="button">⊕ 邀请</button>} />);
    expect(container.textContent).not.toContain("URL");
    expect(container.textContent).toContain("（这里还很安静。邀请别人加入，或输入 @ 叫一个 agent。）");
    expect(screen.getByRole("button", { name: "⊕ 邀请" })).toBeTruthy();
  });

  it("draws own, other, agent and system messages differently", () => {
    const { container } = render(
      <MessageList
        messages={[
          msg("s", { device: "system", isSystem: true, text: "bob joined" }),
          msg("o", { device: "usr_me", fromSelf: true }),
          msg("p", { device: "bob" }),
          msg("q", { device: "bob", ts: NOW + 1000 }),
          msg("r", { device: "ai", isAgent: true }),
        ]}
      />,
    );
    expect(container.querySelector(".system-line")!.textContent).toBe("bob joined");
    expect(container.querySelectorAll(".bubble-row.self")).toHaveLength(1);
    // The compact second message of bob has a spacer instead of an avatar and no header.
    const others = container.querySelectorAll(".bubble-row.other");
    expect(others[1]!.querySelector(".avatar-spacer")).toBeTruthy();
    expect(others[1]!.querySelector(".bubble-head")).toBeNull();
    expect(container.querySelector(".bubble-sender.agent")!.textContent).toBe("ai");
  });

  it("jumps to the end when the count changes, not when an item grows", () => {
    let height = 1000;
    const spy = fakeScrollHeight(() => height);
    const inv = msg("t", { device: "claude", invocationId: "inv", text: "", isAgent: true });
    const { container, rerender } = render(<MessageList messages={[msg("a"), inv]} sendRaw={() => {}} />);
    const list = container.querySelector(".message-list") as HTMLElement;
    expect(list.scrollTop).toBe(1000);
    list.scrollTop = 10; // the user reads older messages
    height = 2000;
    rerender(<MessageList messages={[msg("a"), { ...inv, text: "more output" }]} sendRaw={() => {}} />);
    expect(list.scrollTop).toBe(10);
    rerender(<MessageList messages={[msg("a"), { ...inv, text: "more output" }, msg("b")]} sendRaw={() => {}} />);
    expect(list.scrollTop).toBe(2000);
    spy.mockRestore();
  });

  it("scrolls to a requested message far back, once it has arrived, and highlights it for a while", () => {
    vi.useFakeTimers();
    const spy = fakeScrollHeight(() => 500 * 40);
    // jsdom has no element scrolling: move the offset and tell the list, as a browser would.
    Element.prototype.scrollTo = function (this: Element, options?: ScrollToOptions | number) {
      if (typeof options === "object" && options.top !== undefined) this.scrollTop = options.top;
      this.dispatchEvent(new Event("scroll"));
    } as Element["scrollTo"];
    const many = Array.from({ length: 500 }, (_, i) => msg(`m${i}`, { device: i % 2 ? "bob" : "amy", ts: NOW + i * 1000 }));
    const focus = { id: "m100", key: "nav1" };
    // History is still loading when the page asks.
    const { container, rerender } = render(<MessageList messages={many.slice(400)} focus={focus} />);
    const list = container.querySelector(".message-list") as HTMLElement;
    expect(container.querySelector(".msg-item.flash")).toBeNull();
    rerender(<MessageList messages={many} focus={focus} />);
    act(() => void vi.advanceTimersByTime(50));
    const row = screen.getByText("text m100").closest(".msg-item")!;
    expect(row.classList.contains("flash")).toBe(true);
    expect(list.scrollTop).toBeGreaterThan(0);
    expect(list.scrollTop).toBeLessThan(500 * 40 - 1000);
    // A message arriving later moves to the end as always; the same request is not served twice.
    rerender(<MessageList messages={[...many, msg("new", { ts: NOW + 600_000 })]} focus={focus} />);
    expect(list.scrollTop).toBe(500 * 40);
    act(() => void vi.advanceTimersByTime(FLASH_MS));
    expect(container.querySelector(".msg-item.flash")).toBeNull();
    delete (Element.prototype as Partial<Element>).scrollTo;
    spy.mockRestore();
    vi.useRealTimers();
  });

  it("marks own messages that wait quietly, and offers retry and delete for refused ones", () => {
    const retry = vi.fn();
    const discard = vi.fn();
    const { container } = render(
      <DeliveryActionsContext.Provider value={{ retry, discard }}>
        <MessageList
          messages={[
            msg("sent", { fromSelf: true }),
            msg("wait", { fromSelf: true, delivery: "pending" }),
            msg("bad", { fromSelf: true, delivery: "failed" }),
          ]}
        />
      </DeliveryActionsContext.Provider>,
    );
    expect(container.querySelectorAll(".bubble-delivery")).toHaveLength(2);
    expect(screen.getByLabelText("等待发送").closest(".msg-item")!.textContent).toContain("text wait");
    const failed = screen.getByRole("alert");
    expect(failed.closest(".msg-item")!.textContent).toContain("text bad");
    fireEvent.click(within(failed).getByRole("button", { name: "重试" }));
    fireEvent.click(within(failed).getByRole("button", { name: "删除" }));
    expect(retry).toHaveBeenCalledWith("bad");
    expect(discard).toHaveBeenCalledWith("bad");
  });

  it("draws only the rows near the viewport, keeping approval cards mounted but not far terminals", () => {
    // jsdom never scrolls, so the view stays at the top and the items at the end are far away.
    const request = { invocation_id: "i", caller_user_id: "u", room_id: "r", adapter_id: "claude", prompt: "rm -rf build", prompt_sha256: "", expires_at: 0 };
    const many = Array.from({ length: 500 }, (_, i) => msg(`m${i}`, { device: i % 2 ? "bob" : "amy" }));
    many[1] = msg("near", { device: "claude", invocationId: "inv-near", isAgent: true });
    many[498] = msg("appr_i", { device: "claude", text: "rm -rf build", approvalRequest: request });
    many[499] = msg("far", { device: "claude", invocationId: "inv-far", isAgent: true });
    const { container } = render(<MessageList messages={many} sendRaw={() => {}} />);
    expect(container.querySelectorAll(".msg-item").length).toBeLessThan(60);
    expect(screen.getByText("text m2")).toBeTruthy();
    expect(screen.queryByText("text m250")).toBeNull();
    expect(container.querySelectorAll(".terminal-item")).toHaveLength(1);
    expect(container.querySelector('.msg-item[data-index="2"] .terminal-item')).toBeTruthy();
    expect(container.querySelector('.msg-item[data-index="499"]')?.textContent).toContain("rm -rf build");
  });

  it.each([
    ["fed by the live stream, ignores its text catching up", true, 0],
    ["without the stream, redraws to write the new text", false, 1],
  ])("a terminal %s, and redraws on a change of state", (_name, streamed, textRedraws) => {
    const sendRaw = () => {};
    const subscribe = streamed ? () => () => {} : undefined;
    const inv = msg("t", { device: "claude", invocationId: "inv", text: "", isAgent: true });
    const { rerender } = render(<MessageList messages={[inv]} sendRaw={sendRaw} subscribeAgentOutput={subscribe} />);
    const draws = () => vi.mocked(TerminalBlock).mock.calls.length;
    const first = draws();
    rerender(<MessageList messages={[{ ...inv, text: "more output" }]} sendRaw={sendRaw} subscribeAgentOutput={subscribe} />);
    expect(draws() - first).toBe(textRedraws);
    rerender(<MessageList messages={[{ ...inv, text: "more output", isComplete: true }]} sendRaw={sendRaw} subscribeAgentOutput={subscribe} />);
    expect(draws() - first).toBe(textRedraws + 1);
    expect(vi.mocked(TerminalBlock).mock.calls.at(-1)![0]).toMatchObject({ isComplete: true, text: "more output" });
  });

  it("shows approval requests as cards only with raw send", () => {
    const request = { invocation_id: "i", caller_user_id: "u", room_id: "r", adapter_id: "claude", prompt: "rm -rf build", prompt_sha256: "", expires_at: 0 };
    const m = msg("appr_i", { device: "claude", text: "rm -rf build", approvalRequest: request });
    const { container, rerender } = render(<MessageList messages={[m]} sendRaw={() => {}} />);
    expect(container.querySelector(".bubble-row")).toBeNull();
    rerender(<MessageList messages={[m]} />);
    expect(container.querySelector(".bubble-row.other")!.textContent).toContain("rm -rf build");
  });
});

describe("attachments", () => {
  const att = (kind: "image" | "audio" | "html", dataUrl: string, name = "f") =>
    msg(kind, { text: "", attachment: { kind, name, mime: kind === "html" ? "text/html" : `${kind}/x`, dataUrl, size: 3 } as BubbleMessage["attachment"] });

  it("draws HTML in a frame with every sandbox restriction", () => {
    const { container } = render(<MessageList messages={[att("html", "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", "page.html")]} />);
    const frame = container.querySelector("iframe")!;
    expect(frame.getAttribute("sandbox")).toBe("");
    expect(frame.getAttribute("src")).toMatch(/^data:text\/html;charset=utf-8;base64,/);
    expect(screen.getByRole("button", { name: "打开" })).toBeTruthy();
    expect(screen.getByRole("link", { name: "下载" }).getAttribute("download")).toBe("page.html");
  });

  it("draws images and voice clips with a caption", async () => {
    const img = { ...att("image", "data:image/png;base64,AAAA", "cat.png"), text: "look" };
    const { container } = render(<MessageList messages={[img, { ...att("audio", "data:audio/webm;base64,AAAA", "v.webm"), id: "v" }]} />);
    expect(screen.getByAltText("cat.png")).toBeTruthy();
    expect(container.querySelector(".bubble-caption")!.textContent).toBe("look");
    // The player is fetched with the first clip shown.
    expect(await screen.findByRole("button", { name: "播放" }, { timeout: 10_000 })).toBeTruthy();
    expect(container.querySelector(".voice-time")!.textContent).toBe("0:00 / 0:00");
  });

  it("refuses data that is not a data URL of the attachment's kind", () => {
    render(<MessageList messages={[att("image", "javascript:alert(1)", "x.png"), { ...att("html", "https://example.com/", "y.html"), id: "h" }]} />);
    expect(screen.getByText("附件无法显示: x.png")).toBeTruthy();
    expect(screen.getByText("附件无法显示: y.html")).toBeTruthy();
    expect(document.querySelector("iframe, img")).toBeNull();
  });
});

describe("ExpandableMedia", () => {
  it("expands to an overlay, locks page scrolling, and Escape collapses it", () => {
    document.body.style.overflow = "scroll";
    const inner = vi.fn();
    window.addEventListener("keydown", inner);
    render(
      <ExpandableMedia title="cat.png">
        <span>content</span>
      </ExpandableMedia>,
    );
    fireEvent.click(screen.getByRole("button", { name: "放大" }));
    expect(document.body.style.overflow).toBe("hidden");
    expect(screen.getByRole("button", { name: "收起" }).title).toBe("收起 (Esc)");
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
    });
    expect(inner).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "放大" })).toBeTruthy();
    expect(document.body.style.overflow).toBe("scroll");
    window.removeEventListener("keydown", inner);
  });

  it("closes on a click on the backdrop", () => {
    render(
      <ExpandableMedia title="t">
        <span>content</span>
      </ExpandableMedia>,
    );
    fireEvent.click(screen.getByRole("button", { name: "放大" }));
    fireEvent.click(document.querySelector(".media-backdrop")!);
    expect(document.querySelector(".media-backdrop")).toBeNull();
  });
});

describe("Avatar", () => {
  it("draws initials on the seed's shade, labelled", () => {
    render(<Avatar seed="abc" label="张三丰" />);
    const el = screen.getByRole("img", { name: "张三丰" });
    expect(el.textContent).toBe("张三");
    expect(el.style.background).toBe(hashColor("abc"));
  });

  it("loads service paths from the account service and falls back to initials until the URL changes", () => {
    const { container, rerender } = render(<Avatar seed="claude" src="/avatars/a.png" />);
    const img = container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe(`${inferAuthBase()}/avatars/a.png`);
    fireEvent.error(img);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("CL");
    rerender(<Avatar seed="claude" src="/avatars/a.png" />);
    expect(container.querySelector("img")).toBeNull();
    rerender(<Avatar seed="claude" src="data:image/png;base64,AAAA" />);
    expect(container.querySelector("img")!.getAttribute("src")).toBe("data:image/png;base64,AAAA");
  });
});
