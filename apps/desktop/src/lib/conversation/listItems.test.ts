import type { ApprovalRequest } from "../room/types";
import { buildListItems, extendListItems, type BubbleMessage, type ListItem } from "./listItems";

const T0 = new Date(2026, 4, 27, 10, 0).getTime();
const MIN = 60_000;

let n = 0;
const msg = (device: string, ts: number, extra: Partial<BubbleMessage> = {}): BubbleMessage => ({
  id: `m${++n}`,
  device,
  text: "x",
  ts,
  ...extra,
});

const request: ApprovalRequest = {
  invocation_id: "inv1",
  caller_user_id: "usr_a",
  room_id: "r",
  adapter_id: "claude",
  prompt: "ls",
  prompt_sha256: "0".repeat(64),
  expires_at: T0 + 60 * MIN,
};

/** A compact picture of the rows: "D" divider, "A" card, "T"/"B" terminal/bubble, "~" when compact. */
const shape = (items: ListItem[]) =>
  items.map((i) => (i.kind === "divider" ? "D" : i.kind === "approval" ? "A" : (i.kind === "terminal" ? "T" : "B") + (i.compact ? "~" : ""))).join(" ");

describe("buildListItems", () => {
  it.each<[string, BubbleMessage[], boolean, string]>([
    ["empty list", [], true, ""],
    ["first message gets a divider", [msg("a", T0)], true, "D B"],
    ["2 min 59 s apart is compact", [msg("a", T0), msg("a", T0 + 179_999)], true, "D B B~"],
    ["3 min 0 s apart is not", [msg("a", T0), msg("a", T0 + 180_000)], true, "D B B"],
    ["the gap is from the previous item, not the run's start", [msg("a", T0), msg("a", T0 + 2 * MIN), msg("a", T0 + 4 * MIN)], true, "D B B~ B~"],
    ["another sender breaks the run", [msg("a", T0), msg("b", T0 + MIN), msg("a", T0 + 2 * MIN)], true, "D B B B"],
    ["out-of-order times count as compact", [msg("a", T0), msg("a", T0 - MIN)], true, "D B B~"],
    [
      "after midnight a new divider and never compact",
      [msg("a", new Date(2026, 4, 27, 23, 59, 30).getTime()), msg("a", new Date(2026, 4, 28, 0, 0, 30).getTime())],
      true,
      "D B D B",
    ],
    ["an approval card ends the run", [msg("a", T0), msg("claude", T0 + MIN, { approvalRequest: request }), msg("a", T0 + 2 * MIN)], true, "D B A B"],
    ["without raw send a request is a bubble", [msg("claude", T0), msg("claude", T0 + MIN, { approvalRequest: request })], false, "D B B~"],
    ["a terminal after a bubble of the same adapter is compact", [msg("claude", T0), msg("claude", T0 + MIN, { invocationId: "i" })], true, "D B T~"],
  ])("%s", (_name, messages, cards, want) => {
    expect(shape(buildListItems(messages, cards))).toBe(want);
  });

  it("keys dividers by the message they precede", () => {
    const items = buildListItems([msg("a", T0)], true);
    expect(items[0]!.key).toBe(`day-${items[1]!.key}`);
  });
});

describe("extendListItems", () => {
  const day2 = new Date(2026, 4, 28, 9, 0).getTime();
  const base = [msg("a", T0), msg("claude", T0 + MIN, { approvalRequest: request }), msg("a", T0 + 2 * MIN)];
  it.each<[string, BubbleMessage[]]>([
    ["same sender shortly after", [msg("a", T0 + 3 * MIN)]],
    ["the next day", [msg("a", day2), msg("a", day2 + MIN)]],
    ["out of order", [msg("a", T0 - MIN)]],
    ["nothing new", []],
  ])("continues a walk exactly as a full walk would: %s", (_name, tail) => {
    const prev = extendListItems(null, base, true);
    const next = extendListItems(prev, [...base, ...tail], true);
    expect(next.items).toEqual(buildListItems([...base, ...tail], true));
    expect(prev.items).toHaveLength(4);
  });

  it("walks again from the start when an earlier message changed or raw send came or went", () => {
    const prev = extendListItems(null, base, true);
    const changed = [base[0]!, msg("b", T0 + MIN), base[2]!];
    expect(extendListItems(prev, changed, true).items).toEqual(buildListItems(changed, true));
    expect(extendListItems(prev, base, false).items).toEqual(buildListItems(base, false));
  });
});
