// What the view of an open room shows: the conversation, the people present and the
// connection's state, handed to subscribers as one snapshot that is replaced, never changed.
import type { ChatMessage, Peer, WsStatus } from "./types";

export interface RoomSnapshot {
  messages: ChatMessage[];
  peers: Peer[];
  status: WsStatus;
}

export const EMPTY_SNAPSHOT: RoomSnapshot = { messages: [], peers: [], status: "closed" };

/** Entry texts that lag behind the snapshot, by index in `messages`; null when none lag. */
export type LaggingTexts = () => ReadonlyMap<number, string> | null;

export class RoomView {
  private snapshot: RoomSnapshot = EMPTY_SNAPSHOT;
  private readonly listeners = new Set<() => void>();

  /** `lagging` hands over, once, the entry texts not yet written into the snapshot. */
  constructor(private readonly lagging: LaggingTexts) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): RoomSnapshot => this.snapshot;

  /** Number of entries shown; an appended entry takes this index. */
  size(): number {
    return this.snapshot.messages.length;
  }

  /** The snapshot with every lagging text written into its entry. */
  flushed(): RoomSnapshot {
    const lagging = this.lagging();
    if (lagging === null) return this.snapshot;
    const messages = [...this.snapshot.messages];
    for (const [at, text] of lagging) messages[at] = { ...messages[at]!, text };
    return { ...this.snapshot, messages };
  }

  /** Writes the lagging texts in without telling subscribers: the session is leaving. */
  settle(): void {
    this.snapshot = this.flushed();
  }

  append(entry: ChatMessage): void {
    const base = this.flushed();
    this.commit({ ...base, messages: [...base.messages, entry] });
  }

  replaceAt(at: number, change: Partial<ChatMessage>): void {
    const base = this.flushed();
    const messages = [...base.messages];
    messages[at] = { ...messages[at]!, ...change };
    this.commit({ ...base, messages });
  }

  /** Shows the lagging texts. */
  refresh(): void {
    this.commit(this.flushed());
  }

  commit(next: RoomSnapshot): void {
    this.snapshot = next;
    for (const listener of [...this.listeners]) listener();
  }
}
