// Mention detection, candidate filters and the composer's key decisions, as pure functions
// over the draft text so that the one key handler and the menu count the same candidates.
import type { RoomAdapter, UsageOption } from "../auth/authTypes";

export type MentionState =
  | { stage: "adapter"; start: number; end: number; query: string }
  | { stage: "args"; start: number; end: number; query: string; adapter: RoomAdapter };

/** The adapters the menu offers: the room's list, else one bare adapter per suggested id. */
export function candidateAdapters(adapters: readonly RoomAdapter[], suggestions: readonly string[]): RoomAdapter[] {
  if (adapters.length > 0) return [...adapters];
  return suggestions.map((id) => ({ id, description: null, usages: [], trust_scope: "" }));
}

/** Usages of an adapter; a malformed reply without a list counts as none. */
export function usagesOf(adapter: RoomAdapter): UsageOption[] {
  return Array.isArray(adapter.usages) ? adapter.usages : [];
}

/** The mention context at the caret, or null. */
export function detectMention(draft: string, caret: number | null, candidates: readonly RoomAdapter[]): MentionState | null {
  const cur = caret ?? draft.length;
  for (let i = cur - 1; i >= 0; i--) {
    const ch = draft[i]!;
    if (ch === "\n") return null;
    if (ch !== "@") continue;
    // "@" inside a word (an e-mail address) is not a mention.
    if (i > 0 && /\S/.test(draft[i - 1]!)) return null;
    const after = draft.slice(i + 1, cur);
    const space = after.indexOf(" ");
    if (space < 0) return { stage: "adapter", start: i, end: cur, query: after };
    const adapterId = after.slice(0, space);
    const argsQuery = after.slice(space + 1);
    if (/[ \n]/.test(argsQuery)) return null;
    const adapter = candidates.find((a) => a.id === adapterId);
    if (!adapter || usagesOf(adapter).length === 0) return null;
    return { stage: "args", start: i + 1 + adapterId.length + 1, end: cur, query: argsQuery, adapter };
  }
  return null;
}

export function filterAdapters(adapters: readonly RoomAdapter[], query: string): RoomAdapter[] {
  const q = query.toLowerCase();
  return adapters.filter((a) => a.id.toLowerCase().includes(q));
}

export function filterUsages(usages: readonly UsageOption[], query: string): UsageOption[] {
  if (query === "") return [...usages];
  const q = query.toLowerCase();
  return usages.filter((u) => u.label.toLowerCase().includes(q) || u.template.toLowerCase().includes(q));
}

/** How many candidates the menu shows for a context. */
export function candidateCount(mention: MentionState, candidates: readonly RoomAdapter[]): number {
  return mention.stage === "adapter"
    ? filterAdapters(candidates, mention.query).length
    : filterUsages(usagesOf(mention.adapter), mention.query).length;
}

export interface KeyInput {
  key: string;
  shiftKey: boolean;
  /** An input-method composition is in progress. */
  composing: boolean;
}

/** What one key press in the text field does. */
export type KeyAction =
  | { type: "none" }
  | { type: "move"; active: number }
  | { type: "pick"; index: number }
  | { type: "dismiss" }
  | { type: "send" };

/**
 * The single decision per key: with candidates showing, Enter and Tab pick and never send;
 * Enter sends only without Shift and outside a composition.
 */
export function keyAction(input: KeyInput, mentionOpen: boolean, count: number, active: number): KeyAction {
  const sendKey = input.key === "Enter" && !input.shiftKey && !input.composing;
  if (mentionOpen) {
    switch (input.key) {
      case "ArrowDown":
        return count > 0 ? { type: "move", active: (active + 1) % count } : { type: "none" };
      case "ArrowUp":
        return count > 0 ? { type: "move", active: (active - 1 + count) % count } : { type: "none" };
      case "Enter":
      case "Tab":
        if (count > 0) return { type: "pick", index: Math.min(active, count - 1) };
        return sendKey ? { type: "send" } : { type: "none" };
      case "Escape":
        return { type: "dismiss" };
      default:
        return { type: "none" };
    }
  }
  return sendKey ? { type: "send" } : { type: "none" };
}

export interface Edit {
  draft: string;
  caret: number;
}

/** Replaces the context's token by "@id " and puts the caret after it. */
export function insertAdapter(draft: string, mention: MentionState, id: string): Edit {
  const inserted = `@${id} `;
  return { draft: draft.slice(0, mention.start) + inserted + draft.slice(mention.end), caret: mention.start + inserted.length };
}

/** Replaces the argument token by the usage template, unchanged. */
export function insertUsage(draft: string, mention: MentionState, template: string): Edit {
  return { draft: draft.slice(0, mention.start) + template + draft.slice(mention.end), caret: mention.start + template.length };
}

/** The draft after choosing an agent in the members panel. */
export function focusAgentDraft(draft: string, id: string): string {
  const prefix = `@${id} `;
  if (draft.trimStart().startsWith(prefix)) return draft;
  if (draft.trim() === "") return `${prefix}interactive `;
  return `${prefix}interactive ${draft.trim()}`;
}
