// Feeds output into the terminal widget with bounded flow control. Pieces go straight to the
// widget while little of what it was given is still unparsed, which keeps its parser busy
// without gaps (each restart from an empty buffer waits for a timer); beyond that the pump
// holds pieces back, joins them, and passes them on as the widget reports progress, so its
// buffer never grows past what it can draw in a moment and a flood cannot freeze the page.

/** Characters handed to the widget and not yet parsed, past which the pump holds back. */
export const MAX_IN_FLIGHT_CHARS = 1024 * 1024;
/** Largest piece handed over at once after holding back; the widget parses in time slices. */
export const MAX_WRITE_CHARS = 256 * 1024;

export interface WriteTarget {
  write(data: string, done: () => void): void;
  /** Called once everything handed over has been processed. */
  afterWrite(): void;
}

export class OutputPump {
  private queue: string[] = [];
  private queued = 0;
  private inFlight = 0;
  private generation = 0;

  constructor(private readonly target: WriteTarget) {}

  push(text: string): void {
    if (text === "") return;
    this.queue.push(text);
    this.queued += text.length;
    this.drain();
  }

  /** Characters held back, not yet handed to the widget. */
  get pending(): number {
    return this.queued;
  }

  /** Drops whatever waits; writes in flight finish but count for nothing. */
  clear(): void {
    this.queue = [];
    this.queued = 0;
    this.inFlight = 0;
    this.generation += 1;
  }

  private drain(): void {
    while (this.queue.length > 0 && this.inFlight < MAX_IN_FLIGHT_CHARS) {
      let data = this.queue.length === 1 ? this.queue[0]! : this.queue.join("");
      this.queue = [];
      if (data.length > MAX_WRITE_CHARS) {
        this.queue.push(data.slice(MAX_WRITE_CHARS));
        data = data.slice(0, MAX_WRITE_CHARS);
      }
      this.queued -= data.length;
      this.inFlight += data.length;
      const generation = this.generation;
      this.target.write(data, () => {
        if (generation !== this.generation) return;
        this.inFlight -= data.length;
        if (this.inFlight === 0 && this.queue.length === 0) this.target.afterWrite();
        this.drain();
      });
    }
  }
}
