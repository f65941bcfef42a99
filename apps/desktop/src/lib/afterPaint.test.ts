import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PAINT_WAIT_MS, afterPaint } from "./afterPaint";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
});
afterEach(() => vi.useRealTimers());

/** The next frame's callbacks run; tasks they queue wait. */
const frame = () => vi.advanceTimersToNextFrame();

describe("afterPaint", () => {
  it("runs once, in a task after the second frame, and not again when the wait for frames ends", () => {
    const work = vi.fn();
    afterPaint(work);
    frame();
    expect(work).not.toHaveBeenCalled();
    frame();
    expect(work).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(work).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(PAINT_WAIT_MS);
    expect(work).toHaveBeenCalledTimes(1);
  });

  it("runs once after the longest wait where no frame comes, as in a hidden window", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const work = vi.fn();
    vi.stubGlobal("requestAnimationFrame", () => 1);
    vi.stubGlobal("cancelAnimationFrame", () => {});
    afterPaint(work);
    vi.advanceTimersByTime(PAINT_WAIT_MS - 1);
    expect(work).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(work).toHaveBeenCalledTimes(1);
    vi.unstubAllGlobals();
  });

  it("cancelled, it never runs", () => {
    const work = vi.fn();
    const cancel = afterPaint(work);
    frame();
    cancel();
    vi.advanceTimersByTime(PAINT_WAIT_MS * 2);
    expect(work).not.toHaveBeenCalled();
  });
});
