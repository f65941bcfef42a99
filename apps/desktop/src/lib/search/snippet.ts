import type { SearchHit } from "./messageSearch";

/** Characters kept before the match, so it sits near the start of a one-line result. */
export const SNIPPET_LEAD = 24;
/** Characters kept after the match; the row cuts what does not fit with an ellipsis. */
export const SNIPPET_TAIL = 160;

export interface Snippet {
  before: string;
  match: string;
  after: string;
}

/** The part of a hit's text that a result row shows, split around the match; line breaks read as spaces. */
export function snippetOf(hit: Pick<SearchHit, "text" | "matchAt" | "matchLength">): Snippet {
  const flat = (s: string) => s.replace(/\s+/g, " ");
  const { text, matchAt, matchLength } = hit;
  const end = matchAt + matchLength;
  const start = Math.max(0, matchAt - SNIPPET_LEAD);
  return {
    before: (start > 0 ? "…" : "") + flat(text.slice(start, matchAt)).trimStart(),
    match: flat(text.slice(matchAt, end)),
    after: flat(text.slice(end, end + SNIPPET_TAIL)),
  };
}
