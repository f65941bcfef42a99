// Feeds output into the terminal widget with at most one write in flight. Pieces that arrive
// while the widget is still parsing are joined and written together once it reports back,
// so a flood costs one write per frame of parsing instead of one per chunk and the widget's
// own buffer never grows without bound ahead of what it can draw.

/**
 * Largest piece handed to the widget at once. The widget parses in time slices anyway; this
 * bounds how long the bottom of the output waits for a scroll.
 */
export const MAX_WRITE_CHARS = 256 * 1024;

export interface WriteTarget {
  write(data: string, done: () => void): void;
  /** Called after each write has been processed. */
  afterWrite(): void;
}

export class OutputPump {
  private queue: string[] = [];
  private queued = 0;
  private busy = false;
  private generation = 0;

  constructor(private readonly target: WriteTarget) {}

  push(text: string): void {
    if (text === "") return;
    this.queue.push(text);
    this.queued += text.length;
    if (!this.busy) this.next();
  }

  /** Characters waiting for the widget. */
  get pending(): number {
    return this.queued;
  }

  /** Drops whatever waits; a write in flight finishes but starts nothing further. */
  clear(): void {
    this.queue = [];
    this.queued = 0;
    this.busy = false;
    this.generation += 1;
  }

  private next(): void {
    if (this.queue.length === 0) {
      this.busy = false;
      return;
    }
    let data = this.queue.length === 1 ? this.queue[0]! : this.queue.join("");
    this.queue = [];
    if (data.length > MAX_WRITE_CHARS) {
      this.queue.push(data.slice(MAX_WRITE_CHARS));
      data = data.slice(0, MAX_WRITE_CHARS);
    }
    this.queued -= data.length;
    this.busy = true;
    const generation = this.generation;
    this.target.write(data, () => {
      if (generation !== this.generation) return;
      this.target.afterWrite();
      this.next();
    });
  }
}
