import { describe, expect, it } from "vitest";
import { OutputPump, MAX_WRITE_CHARS } from "./outputPump";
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
    let scrolls = 0;
    const pump = new OutputPump({
      write: (d, cb) => {
        writes.push(d);
        done.push(cb);
      },
      afterWrite: () => scrolls++,
    });
    return { pump, writes, finish: () => done.shift()!(), scrolls: () => scrolls };
  }

  it("keeps one write in flight and joins what arrives meanwhile, in order", () => {
    const h = harness();
    h.pump.push("a");
    h.pump.push("b");
    h.pump.push("");
    h.pump.push("c");
    expect(h.writes).toEqual(["a"]);
    h.finish();
    expect(h.writes).toEqual(["a", "bc"]);
    expect(h.scrolls()).toBe(1);
    h.finish();
    h.pump.push("d");
    expect(h.writes).toEqual(["a", "bc", "d"]);
    expect(h.pump.pending).toBe(0);
  });

  it("splits a flood into bounded writes", () => {
    const h = harness();
    h.pump.push("x");
    h.pump.push("y".repeat(MAX_WRITE_CHARS + 5));
    h.finish();
    h.finish();
    expect(h.writes.map((w) => w.length)).toEqual([1, MAX_WRITE_CHARS, 5]);
  });

  it("after clear, a late completion starts nothing and new output flows again", () => {
    const h = harness();
    h.pump.push("old");
    h.pump.push("queued");
    h.pump.clear();
    h.pump.push("new");
    h.finish(); // completion of "old"
    expect(h.writes).toEqual(["old", "new"]);
    expect(h.scrolls()).toBe(0);
  });
});
