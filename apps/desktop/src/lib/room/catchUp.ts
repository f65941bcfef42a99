// Where a room's relay numbering stands for this device: which number to ask a replay after,
// which frames were seen already, which belong to the backlog, and how the backlog alerts.
import { missingRange, type EnvelopeMeta, type RelayHello } from "./relayEnvelope";

/** A backlog message older than this does not alert by itself: it joins one summary. */
export const BACKLOG_ALERT_WINDOW_MS = 5 * 60_000;

/** What to do with a frame's alert. */
export type AlertChoice = "alert" | "summary" | "none";

export class RelayCursor {
  private hello: RelayHello | null = null;
  private summaryCount = 0;
  private summaryMentions = false;
  private backlogOpen = false;
  private quietBacklog = false;

  /**
   * `highest`: the highest number held (undefined when never numbered here). `firstVisit`:
   * this device holds nothing of the room, so its history is loaded but alerts nobody.
   */
  constructor(
    private highest: number | undefined,
    private firstVisit: boolean,
  ) {}

  /** The `since` of the next connection: the number held; 0 to load a new room's history; none otherwise. */
  since(): number | undefined {
    if (this.highest !== undefined) return this.highest;
    return this.firstVisit ? 0 : undefined;
  }

  highestHeld(): number | undefined {
    return this.highest;
  }

  /**
   * A new connection's greeting. Returns the numbers retention dropped before this device saw
   * them, to be shown as a gap, or null.
   */
  onHello(hello: RelayHello): [number, number] | null {
    this.hello = hello;
    this.summaryCount = 0;
    this.summaryMentions = false;
    // A room's whole history, loaded on a first visit, is nothing this person missed.
    this.quietBacklog = this.firstVisit && hello.since === 0;
    this.firstVisit = false;
    const gap = missingRange(hello);
    // Without a replay the connection brings only what follows its join; frames dropped by
    // retention never come. Either way the number held moves past them.
    if (hello.since === null) this.raise(hello.seq);
    else {
      this.raise(hello.since);
      if (gap) this.raise(gap[1]);
    }
    this.backlogOpen = (this.highest ?? 0) < hello.seq;
    return gap;
  }

  /** Whether a numbered frame is new here: replays may repeat what was already handled. */
  isNew(meta: EnvelopeMeta): boolean {
    return this.highest === undefined || meta.seq > this.highest;
  }

  /** Marks a frame handled. */
  handled(meta: EnvelopeMeta): void {
    this.raise(meta.seq);
  }

  isBacklog(meta: EnvelopeMeta): boolean {
    return this.hello !== null && meta.seq <= this.hello.seq;
  }

  /** Whether a frame is the backlog's last, or comes after it. */
  backlogThrough(meta: EnvelopeMeta): boolean {
    return this.hello === null || meta.seq >= this.hello.seq;
  }

  /**
   * How something that would alert live alerts here: live and recent backlog frames alone;
   * older backlog messages join the summary (`summarised`), anything else older stays quiet.
   */
  alertChoice(meta: EnvelopeMeta, now: number, mentionsMe: boolean, summarised = true): AlertChoice {
    if (!this.isBacklog(meta)) return "alert";
    if (this.quietBacklog) return "none";
    if (now - meta.ts <= BACKLOG_ALERT_WINDOW_MS) return "alert";
    if (!summarised) return "none";
    this.summaryCount += 1;
    this.summaryMentions ||= mentionsMe;
    return "summary";
  }

  /**
   * After each numbered frame: once the backlog is through, the summary of the messages that
   * did not alert by themselves (count and whether one mentions the user), once.
   */
  backlogSummary(meta: EnvelopeMeta): { count: number; mentionsMe: boolean } | null {
    if (!this.backlogOpen || this.hello === null || meta.seq < this.hello.seq) return null;
    this.backlogOpen = false;
    if (this.summaryCount === 0) return null;
    const summary = { count: this.summaryCount, mentionsMe: this.summaryMentions };
    this.summaryCount = 0;
    this.summaryMentions = false;
    return summary;
  }

  private raise(seq: number): void {
    if (this.highest === undefined || seq > this.highest) this.highest = seq;
  }
}
