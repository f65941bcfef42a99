import { describe, expect, it } from "vitest";
import { compactOutput, RUN_KEEP_CHARS, RUN_KEEP_LINES } from "./runArchive";

const lines = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `line ${from + i}\n`).join("");

describe("compactOutput", () => {
  it("keeps short output whole", () => {
    const text = lines(RUN_KEEP_LINES - 1) + "prompt> ";
    expect(compactOutput(text)).toEqual({ text, truncated: false });
  });

  it("keeps the last lines, led by the colour the dropped part left in force", () => {
    // Bold and red are set early and never reset: the kept lines must still show them.
    const text = "\x1b[0m\x1b[1m\x1b[31m" + lines(10) + lines(RUN_KEEP_LINES, 10);
    const { text: kept, truncated } = compactOutput(text);
    expect(truncated).toBe(true);
    expect(kept).toBe("\x1b[1m\x1b[31m" + lines(RUN_KEEP_LINES, 10));
    expect(kept.split("\n").length - 1).toBe(RUN_KEEP_LINES);
  });

  it("a reset in the dropped part leaves nothing to carry over", () => {
    const text = "\x1b[31mred\x1b[0m\n" + lines(RUN_KEEP_LINES);
    expect(compactOutput(text).text).toBe(lines(RUN_KEEP_LINES));
  });

  it("one endless line is cut by characters, never inside an escape sequence", () => {
    const unit = "\x1b[32m#";
    const text = unit.repeat(RUN_KEEP_CHARS);
    const { text: kept } = compactOutput(text);
    expect(kept.length).toBeLessThanOrEqual(RUN_KEEP_CHARS + 64);
    // Whatever precedes the cut, the kept text starts with a whole sequence.
    expect(kept.startsWith("\x1b[")).toBe(true);
    // eslint-disable-next-line no-control-regex -- terminal output
    expect(kept.replace(/\x1b\[[0-9;]*m/g, "")).toMatch(/^#+$/);
  });
});
