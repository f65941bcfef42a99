// Keeps the remote terminal's size in step with the widget: every report is recorded, and an
// acknowledgement that disagrees with the last report calls for one fresh report.

/**
 * Disagreeing acknowledgements answered between two changes of our own size. Another viewer
 * with a different window can keep the agent side's size away from ours; past this many
 * re-reports we stop, so two viewers cannot ping-pong resizes for ever.
 */
export const MAX_ACK_REREPORTS = 3;

export interface Size {
  cols: number;
  rows: number;
}

/** Decides which sizes to send; the caller sends what the methods return. */
export class SizeReporter {
  private last: Size | null = null;
  private rereports = 0;

  /** Records a report of the size (the caller sends it). */
  report(size: Size): Size {
    this.last = { cols: size.cols, rows: size.rows };
    return this.last;
  }

  /** The size last reported, if any. */
  lastSize(): Size | null {
    return this.last;
  }

  /** Whether `size` is the one last reported. */
  isLast(size: Size): boolean {
    return this.last !== null && this.last.cols === size.cols && this.last.rows === size.rows;
  }

  /** Our own size changed: its report starts a fresh allowance of re-reports. */
  reportChange(size: Size): Size {
    this.rereports = 0;
    return this.report(size);
  }

  /** The size to report again for an acknowledgement, or null; `current` is the widget's size. */
  acknowledge(ack: Size, current: Size): Size | null {
    const last = this.last;
    if (!last || (ack.cols === last.cols && ack.rows === last.rows)) return null;
    if (this.rereports >= MAX_ACK_REREPORTS) return null;
    this.rereports += 1;
    return this.report(current);
  }
}
