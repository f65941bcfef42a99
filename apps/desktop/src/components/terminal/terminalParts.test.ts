import { describe, expect, it } from "vitest";
import { MAX_GATHER_CHARS, MAX_IN_FLIGHT_CHARS, MAX_WRITE_CHARS, OutputPump } from "./outputPump";
import { MAX_ACK_REREPORTS, SizeReporter } from "./sizeReports";
import { statePill, statusLine, UNRESPONDED_TEXT, type CancelState } from "./terminalStatus";

describe("status line and pill", () => {
  it.each<[string, { isComplete: boolean; eofReason?: string; stale?: boolean }, CancelState, string | null, string | null]>([
    ["cancelled end", { isComplete: true, eofReason: "cancelled" }, "idle", "已取消", "warning"],
    ["forced end", { isComplete: true, eofReason: "timeout_kill" }, "idle", "已取消（强制结束）", "warning"],
    ["agent gone", { isComplete: true, eofReason: "agent-disconnect" }, "idle", "Agent 已断开", "bad"],
    ["done", { isComplete: true, eofReason: "done" }, "idle", "已完成", "info"],
    ["no reason", { isComplete: true }, "idle", "已完成", "info"],
    ["empty reason", { isComplete: true, eofReason: "" }, "idle", "已完成", "info"],
    ["unknown reason", { isComplete: true, eofReason: "oom <killed>" }, "idle", "已结束（oom <killed>）", "info"],
    ["completion beats stale", { isComplete: true, stale: true, eofReason: "done" }, "idle", "已完成", "info"],
    ["stale beats cancelling", { isComplete: false, stale: true }, "cancelling", "Agent 已断开 —— 可重新发起", "bad"],
    ["cancelling", { isComplete: false }, "cancelling", "正在取消…", "warning"],
    ["unresponded", { isComplete: false }, "unresponded", UNRESPONDED_TEXT, "bad"],
    ["running", { isComplete: false }, "idle", null, null],
  ])("%s", (_, view, cancel, text, tone) => {
    const line = statusLine(view, cancel);
    expect(line?.text ?? null).toBe(text);
    expect(line?.tone ?? null).toBe(tone);
  });

  it.each([
    [{ isComplete: true, stale: true }, "✓ 完成"],
    [{ isComplete: false, stale: true }, "已断开"],
    [{ isComplete: false }, "运行中…"],
  ])("pill of %j is %s", (view, text) => {
    expect(statePill(view).text).toBe(text);
  });
});

describe("SizeReporter", () => {
  it("ignores acks before any report and acks that agree; answers each disagreeing one, up to the bound", () => {
    const r = new SizeReporter();
    const cur = { cols: 80, rows: 24 };
    expect(r.acknowledge({ cols: 10, rows: 10 }, cur)).toBeNull();
    r.reportChange(cur);
    expect(r.acknowledge({ cols: 80, rows: 24 }, cur)).toBeNull();
    const answers = Array.from({ length: MAX_ACK_REREPORTS + 3 }, () => r.acknowledge({ cols: 100, rows: 30 }, cur));
    expect(answers).toEqual([...Array<unknown>(MAX_ACK_REREPORTS).fill(cur), null, null, null]);
    // A change of our own size starts a fresh allowance.
    r.reportChange({ cols: 90, rows: 24 });
    expect(r.acknowledge({ cols: 100, rows: 30 }, { cols: 90, rows: 24 })).toEqual({ cols: 90, rows: 24 });
  });
});

describe("OutputPump", () => {
  function harness() {
    const writes: string[] = [];
    const done: (() => void)[] = [];
    const frames: (() => void)[] = [];
    let scrolls = 0;
    const pump = new OutputPump(
      {
        write: (d, cb) => {
          writes.push(d);
          done.push(cb);
        },
        afterWrite: () => scrolls++,
      },
      (cb) => {
        frames.push(cb);
        return () => frames.splice(frames.indexOf(cb), 1);
      },
    );
    return {
      pump,
      writes,
      finish: () => done.shift()!(),
      frame: () => frames.splice(0).forEach((cb) => cb()),
      awaitedFrames: () => frames.length,
      scrolls: () => scrolls,
    };
  }

  it("writes the first piece at once, gathers the rest of the frame into one write, and scrolls once all is processed", () => {
    const h = harness();
    h.pump.push("a");
    h.pump.push("");
    h.pump.push("b");
    h.pump.push("c");
    expect(h.writes).toEqual(["a"]);
    expect(h.pump.pending).toBe(2);
    h.finish();
    expect(h.writes).toEqual(["a"]);
    expect(h.scrolls()).toBe(0);
    h.frame();
    expect(h.writes).toEqual(["a", "bc"]);
    h.finish();
    expect(h.scrolls()).toBe(1);
    // A quiet frame: the next piece, an echo say, goes at once again.
    h.frame();
    expect(h.awaitedFrames()).toBe(0);
    h.pump.push("d");
    expect(h.writes.at(-1)).toBe("d");
  });

  it("hands over a big gathering without waiting for the frame", () => {
    const h = harness();
    h.pump.push("a");
    h.pump.push("x".repeat(MAX_GATHER_CHARS - 1));
    expect(h.writes).toEqual(["a"]);
    h.pump.push("y");
    expect(h.writes).toEqual(["a", `${"x".repeat(MAX_GATHER_CHARS - 1)}y`]);
    expect(h.pump.pending).toBe(0);
  });

  it("holds back past the in-flight bound, then joins what waited, in order and in bounded pieces", () => {
    const h = harness();
    const big = "x".repeat(MAX_WRITE_CHARS);
    for (let i = 0; i < MAX_IN_FLIGHT_CHARS / MAX_WRITE_CHARS; i++) h.pump.push(big);
    h.pump.push("p");
    h.pump.push("q");
    h.pump.push("y".repeat(MAX_WRITE_CHARS));
    expect(h.writes.length).toBe(MAX_IN_FLIGHT_CHARS / MAX_WRITE_CHARS);
    expect(h.pump.pending).toBe(MAX_WRITE_CHARS + 2);
    h.frame();
    expect(h.writes.length).toBe(MAX_IN_FLIGHT_CHARS / MAX_WRITE_CHARS);
    h.finish();
    expect(h.writes.at(-1)).toBe(`pq${"y".repeat(MAX_WRITE_CHARS - 2)}`);
    // The rest is small enough to wait for the frame.
    h.finish();
    expect(h.pump.pending).toBe(2);
    h.frame();
    expect(h.writes.at(-1)).toBe("yy");
    expect(h.pump.pending).toBe(0);
  });

  it("after clear, late completions and frames start nothing and new output flows again", () => {
    const h = harness();
    h.pump.push("old");
    h.pump.push("gathered");
    h.pump.clear();
    expect(h.awaitedFrames()).toBe(0);
    h.pump.push("new");
    h.finish(); // completion of "old"
    expect(h.writes).toEqual(["old", "new"]);
    expect(h.scrolls()).toBe(0);
    h.finish();
    expect(h.scrolls()).toBe(1);
  });
});
