// First guesses of row heights for the virtual list; each row is measured once drawn, so a
// guess only has to be close enough that the scrollbar does not jump much.
import type { BubbleMessage, ListItem } from "./listItems";

const LINE_PX = 21;
/** Rough characters per line of a bubble at a common window width. */
const CHARS_PER_LINE = 48;
const BUBBLE_CHROME_PX = 16 + 6;
const HEADER_PX = 20;

/** Line counts by message: the list asks again for every unmeasured row whenever a message arrives. */
const lineCounts = new WeakMap<BubbleMessage, number>();

function textLines(m: BubbleMessage): number {
  let lines = lineCounts.get(m);
  if (lines === undefined) {
    lines = 0;
    for (const part of m.text.split("\n")) lines += Math.max(1, Math.ceil(part.length / CHARS_PER_LINE));
    lineCounts.set(m, lines);
  }
  return lines;
}

export function estimateRowHeight(item: ListItem): number {
  switch (item.kind) {
    case "divider":
      return 40;
    case "approval":
      return 160;
    case "terminal":
      return 240;
    case "bubble": {
      const m = item.msg;
      if (m.isSystem) return 24;
      const head = item.compact ? 0 : HEADER_PX;
      if (m.attachment) {
        const media = m.attachment.kind === "audio" ? 64 : m.attachment.kind === "image" ? 334 : 394;
        return head + media + BUBBLE_CHROME_PX + (m.text ? 30 : 0);
      }
      return head + textLines(m) * LINE_PX + BUBBLE_CHROME_PX;
    }
  }
}
