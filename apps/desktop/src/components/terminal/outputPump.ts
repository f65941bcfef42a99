// Feeds output into the terminal widget with bounded flow control. The first piece after a
// quiet frame goes to the widget at once, so a keystroke's echo is not delayed; pieces that
// follow within the same frame are gathered and handed over together when the frame comes,
// since every write costs the widget a parse restart and a timer task of its own, and a
// stream arrives in far more pieces than the screen has frames. Past a bound of unparsed
// text the pump holds back, joins what waits, and passes it on as the widget reports
// progress, so its buffer never grows past what it can draw in a moment and a flood cannot
// freeze the page.

/** Characters handed to the widget and not yet parsed, past which the pump holds back. */
export const MAX_IN_FLIGHT_CHARS = 1024 * 1024;
/**
 * Largest single write. The widget parses in time slices but cannot stop inside a write, so
 * a big piece (an agent host sends up to 256 KiB at once) is cut to keep frames coming.
 */
export const MAX_WRITE_CHARS = 64 * 1024;
/**
 * Gathered characters that are handed over without waiting for the frame: frames stop in a
 * hidden page, and a big piece gains nothing from waiting.
 */
export const MAX_GATHER_CHARS = 64 * 1024;

export interface WriteTarget {
  write(data: string, done: () => void): void;
  /** Called once everything handed over has been processed. */
  afterWrite(): void;
}

/** Runs `callback` at the next frame; returns a cancel. */
export type FrameScheduler = (callback: () => void) => () => void;

const nextAnimationFrame: FrameScheduler = (callback) => {
  const id = requestAnimationFrame(callback);
  return () => cancelAnimationFrame(id);
};

export class OutputPump {
  private queue: string[] = [];
  private queued = 0;
  private inFlight = 0;
  private generation = 0;
  /** Cancels the awaited frame; set from a hand-over until the next frame. */
  private cancelFrame: (() => void) | null = null;

  constructor(
    private readonly target: WriteTarget,
    private readonly frame: FrameScheduler = nextAnimationFrame,
  ) {}

  push(text: string): void {
    if (text === "") return;
    this.queue.push(text);
    this.queued += text.length;
    if (this.due()) this.handOver();
  }

  /** Characters held back, not yet handed to the widget. */
  get pending(): number {
    return this.queued;
  }

  /** Drops whatever waits; writes in flight finish but count for nothing. */
  clear(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
    this.queue = [];
    this.queued = 0;
    this.inFlight = 0;
    this.generation += 1;
  }

  /** Whether what waits goes now: nothing was handed over this frame, or enough has gathered. */
  private due(): boolean {
    return this.cancelFrame === null || this.queued >= MAX_GATHER_CHARS;
  }

  /** Passes on what waits; after a write, gathers until the next frame. */
  private handOver(): void {
    if (!this.drain() || this.cancelFrame !== null) return;
    this.cancelFrame = this.frame(() => {
      this.cancelFrame = null;
      if (this.queued > 0) this.handOver();
    });
  }

  /**
   * Joins waiting pieces from the front into one write of at most MAX_WRITE_CHARS. Only what
   * the write takes is joined: a backlog of megabytes joined whole for each write, or even
   * one big piece joined to the tail of the one before, would be copied again and again.
   */
  private take(): string {
    let count = 0;
    let size = 0;
    while (count < this.queue.length && size < MAX_WRITE_CHARS) size += this.queue[count++]!.length;
    const pieces = this.queue.splice(0, count);
    if (size > MAX_WRITE_CHARS) {
      // The last piece taken crosses the bound: what lies beyond it waits at the front.
      const last = pieces.pop()!;
      const keep = last.length - (size - MAX_WRITE_CHARS);
      pieces.push(last.slice(0, keep));
      this.queue.unshift(last.slice(keep));
    }
    return pieces.length === 1 ? pieces[0]! : pieces.join("");
  }

  /** Writes what waits as far as the in-flight bound allows; true when anything was written. */
  private drain(): boolean {
    let wrote = false;
    while (this.queue.length > 0 && this.inFlight < MAX_IN_FLIGHT_CHARS) {
      const data = this.take();
      this.queued -= data.length;
      this.inFlight += data.length;
      const generation = this.generation;
      this.target.write(data, () => {
        if (generation !== this.generation) return;
        this.inFlight -= data.length;
        if (this.inFlight === 0 && this.queue.length === 0) this.target.afterWrite();
        if (this.queued > 0 && this.due()) this.handOver();
      });
      wrote = true;
    }
    return wrote;
  }
}
