import { act, renderHook } from "@testing-library/react";
import { HANDLE_CHECK_DEBOUNCE_MS, useHandleCheck } from "./useHandleCheck";
import type { UsernameAvail } from "../../lib/auth/authTypes";

interface Pending {
  handle: string;
  resolve: (r: UsernameAvail) => void;
  reject: (e: Error) => void;
}

function setup(current: string | null = "alice_01") {
  const asked: Pending[] = [];
  const ask = (handle: string) =>
    new Promise<UsernameAvail>((resolve, reject) => asked.push({ handle, resolve, reject }));
  const hook = renderHook((p: { open: boolean; text: string; current: string | null }) => useHandleCheck({ ...p, ask }), {
    initialProps: { open: true, text: "", current },
  });
  const type = (text: string, open = true) => hook.rerender({ open, text, current });
  return { asked, hook, type };
}

const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("useHandleCheck", () => {
  it.each([
    ["abc", "用户名长度必须 6-20 字符"],
    ["1abcdef", "必须以字母开头"],
    ["abc.def", "仅允许字母 / 数字 / 下划线 / 短横线"],
  ])("refuses %s at once by the local rule, without asking", async (text, message) => {
    const { asked, hook, type } = setup();
    type(text);
    expect(hook.result.current).toEqual({ kind: "bad", message });
    await wait(HANDLE_CHECK_DEBOUNCE_MS * 2);
    expect(asked).toHaveLength(0);
  });

  it("is idle for the current handle (surrounding spaces ignored) and when closed", async () => {
    const { asked, hook, type } = setup();
    type("  alice_01 ");
    expect(hook.result.current).toEqual({ kind: "idle" });
    type("bobby_02", false);
    expect(hook.result.current).toEqual({ kind: "idle" });
    await wait(HANDLE_CHECK_DEBOUNCE_MS * 2);
    expect(asked).toHaveLength(0);
  });

  it("asks only for the text typed last, 300 ms after the last change, and ignores late answers", async () => {
    const { asked, hook, type } = setup();
    type("bobby_0");
    await wait(HANDLE_CHECK_DEBOUNCE_MS - 1);
    type("bobby_01");
    expect(hook.result.current).toEqual({ kind: "checking" });
    await wait(HANDLE_CHECK_DEBOUNCE_MS - 1);
    expect(asked).toHaveLength(0);
    await wait(1);
    expect(asked.map((a) => a.handle)).toEqual(["bobby_01"]);

    // A change while the request is out: its answer must not show.
    type("bobby_02");
    await act(async () => asked[0]!.resolve({ available: true }));
    expect(hook.result.current).toEqual({ kind: "checking" });

    await wait(HANDLE_CHECK_DEBOUNCE_MS);
    await act(async () => asked[1]!.resolve({ available: false, reason: "已被占用" }));
    expect(hook.result.current).toEqual({ kind: "bad", message: "已被占用" });
  });

  it.each([
    [{ available: true }, { kind: "ok" }],
    [{ available: false }, { kind: "bad", message: "不可用" }],
    [new Error("offline"), { kind: "idle" }],
  ])("maps the answer %j", async (answer, expected) => {
    const { asked, hook, type } = setup(null);
    type("carol_03");
    await wait(HANDLE_CHECK_DEBOUNCE_MS);
    await act(async () => (answer instanceof Error ? asked[0]!.reject(answer) : asked[0]!.resolve(answer)));
    expect(hook.result.current).toEqual(expected);
  });

  it("asks again when the text comes back to one already answered", async () => {
    const { asked, hook, type } = setup();
    type("dave_004");
    await wait(HANDLE_CHECK_DEBOUNCE_MS);
    await act(async () => asked[0]!.resolve({ available: true }));
    type("dave_0045");
    type("dave_004");
    expect(hook.result.current).toEqual({ kind: "checking" });
    await wait(HANDLE_CHECK_DEBOUNCE_MS);
    expect(asked.map((a) => a.handle)).toEqual(["dave_004", "dave_004"]);
  });
});
