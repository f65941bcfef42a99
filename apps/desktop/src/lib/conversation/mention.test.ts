import type { RoomAdapter } from "../auth/authTypes";
import {
  candidateAdapters,
  detectMention,
  filterAdapters,
  filterUsages,
  focusAgentDraft,
  insertAdapter,
  insertUsage,
  keyAction,
  type KeyInput,
  type MentionState,
} from "./mention";

const claude: RoomAdapter = {
  id: "claude",
  description: "writes code",
  trust_scope: "confirm-each",
  usages: [
    { label: "fix", template: "fix the failing test" },
    { label: "review", template: "review this diff", description: "reads only" },
  ],
};
const adapters = candidateAdapters([], ["claude", "codex", "echo"]).map((a) => (a.id === "claude" ? claude : a));

/** "|" marks the caret. */
function detect(withCaret: string): MentionState | null {
  const caret = withCaret.indexOf("|");
  return detectMention(withCaret.replace("|", ""), caret, adapters);
}

describe("detectMention", () => {
  it.each<[string, string, Partial<MentionState> | null]>([
    ["@ at the start, empty query", "@|", { stage: "adapter", start: 0, query: "" }],
    ["@ after a space", "hi @cl|", { stage: "adapter", start: 3, end: 6, query: "cl" }],
    ["@ after a letter (e-mail)", "mail a@b|", null],
    ["a line break between @ and caret", "@cl\nx|", null],
    ["@ on an earlier line", "@cl\n|", null],
    ["no @ at all", "hello|", null],
    ["adapter with usages and a space", "@claude |", { stage: "args", start: 8, query: "" }],
    ["typing the argument", "@claude fi|", { stage: "args", start: 8, query: "fi" }],
    ["a second space ends it", "@claude fix it|", null],
    ["ids are case-sensitive", "@Claude fix|", null],
    ["adapter without usages", "@codex |", null],
    ["caret before the end", "hi @co|x", { stage: "adapter", start: 3, end: 6, query: "co" }],
  ])("%s", (_name, text, want) => {
    const got = detect(text);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });

  it("takes the end of the draft when the caret is unknown", () => {
    expect(detectMention("x @ec", null, adapters)).toMatchObject({ stage: "adapter", start: 2, end: 5, query: "ec" });
  });
});

describe("filters", () => {
  it("match ids ignoring case, in list order", () => {
    expect(filterAdapters(adapters, "CL").map((a) => a.id)).toEqual(["claude"]);
    expect(filterAdapters(adapters, "c").map((a) => a.id)).toEqual(["claude", "codex", "echo"]);
    expect(filterAdapters(adapters, "").length).toBe(3);
  });
  it("match usages by label or template", () => {
    expect(filterUsages(claude.usages, "").length).toBe(2);
    expect(filterUsages(claude.usages, "DIFF").map((u) => u.label)).toEqual(["review"]);
    expect(filterUsages(claude.usages, "rev").map((u) => u.label)).toEqual(["review"]);
    expect(filterUsages(claude.usages, "zzz")).toEqual([]);
  });
});

describe("keyAction", () => {
  const key = (k: string, extra: Partial<KeyInput> = {}): KeyInput => ({ key: k, shiftKey: false, composing: false, ...extra });
  it.each<[string, KeyInput, boolean, number, number, ReturnType<typeof keyAction>]>([
    ["ArrowDown moves", key("ArrowDown"), true, 3, 0, { type: "move", active: 1 }],
    ["ArrowDown wraps to the first", key("ArrowDown"), true, 3, 2, { type: "move", active: 0 }],
    ["ArrowUp wraps to the last", key("ArrowUp"), true, 3, 0, { type: "move", active: 2 }],
    ["ArrowDown with no candidates acts normally", key("ArrowDown"), true, 0, 0, { type: "none" }],
    ["Enter picks and never sends", key("Enter"), true, 2, 1, { type: "pick", index: 1 }],
    ["Tab picks", key("Tab"), true, 2, 0, { type: "pick", index: 0 }],
    ["a stale active index is clamped", key("Enter"), true, 2, 5, { type: "pick", index: 1 }],
    ["Shift+Enter picks while candidates show", key("Enter", { shiftKey: true }), true, 2, 0, { type: "pick", index: 0 }],
    ["Enter during composition picks while candidates show", key("Enter", { composing: true }), true, 1, 0, { type: "pick", index: 0 }],
    ["Enter with an empty filtered list sends", key("Enter"), true, 0, 0, { type: "send" }],
    ["Tab with an empty filtered list acts normally", key("Tab"), true, 0, 0, { type: "none" }],
    ["Escape dismisses", key("Escape"), true, 2, 0, { type: "dismiss" }],
    ["Enter without a menu sends", key("Enter"), false, 0, 0, { type: "send" }],
    ["Shift+Enter breaks the line", key("Enter", { shiftKey: true }), false, 0, 0, { type: "none" }],
    ["Enter during composition does not send", key("Enter", { composing: true }), false, 0, 0, { type: "none" }],
    ["other keys type", key("a"), false, 0, 0, { type: "none" }],
  ])("%s", (_name, input, open, count, active, want) => {
    expect(keyAction(input, open, count, active)).toEqual(want);
  });
});

describe("picking", () => {
  it("keeps the text after the caret", () => {
    const draft = "hi @cox";
    const m = detectMention(draft, 6, adapters)!;
    expect(insertAdapter(draft, m, "codex")).toEqual({ draft: "hi @codex x", caret: 10 });
  });
  it("inserts a usage template without adding a space", () => {
    const draft = "@claude fi";
    const m = detectMention(draft, draft.length, adapters)!;
    expect(insertUsage(draft, m, "fix the failing test")).toEqual({ draft: "@claude fix the failing test", caret: 28 });
  });
});

describe("focusAgentDraft", () => {
  it.each([
    ["", "@claude interactive "],
    ["   ", "@claude interactive "],
    ["fix it", "@claude interactive fix it"],
    ["  fix it  ", "@claude interactive fix it"],
    ["@claude already", "@claude already"],
    ["  @claude already", "  @claude already"],
    ["@claudex x", "@claude interactive @claudex x"],
  ])("%j", (draft, want) => {
    expect(focusAgentDraft(draft, "claude")).toBe(want);
  });
});
