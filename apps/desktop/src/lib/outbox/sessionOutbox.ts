// Own messages on their way to the relay, kept in the store until the relay has them: across
// lost connections and restarts, in order, and once. Chat frames carry no id, so on a
// connection that numbers its frames the relay's replay tells which handed messages arrived
// before the rest go out: the record of own frames (ownFrames.ts) finds them there.
import type { OutboxEntry, Storage } from "../storage/types";
import type { OwnFrame, OwnFrames } from "../room/ownFrames";
import type { RelayEnvelope, RelayHello } from "../room/relayEnvelope";
import { ReplayGate, settleHanded } from "./settle";

/** What an own message shows while it is not known to be delivered. */
export type DeliveryMark = "pending" | "failed";

type Entry = OutboxEntry & { id: number };

export interface SessionOutboxOptions {
  storage: Storage;
  roomId: string;
  deviceId: string;
  /** The record of the frames handed, kept with the entries. */
  own: OwnFrames;
  /** Hands a frame to the open connection; false when it is not open (nothing is queued then). */
  send: (frame: string) => boolean;
  /** A message's mark changed; null once it is delivered or gone. */
  onMark: (blockId: string, mark: DeliveryMark | null) => void;
}

/** Store failures of the outbox are logged: the message stays shown, its mark as it was. */
function warn(err: unknown): void {
  console.warn("[outbox]", err);
}

export class SessionOutbox {
  private entries: Entry[] = [];
  /** Own frames may go out now: the connection is open and any backlog has been replayed. */
  private ready = false;
  private numbered = false;
  /** Highest relay number seen on this session's connections. */
  private lastSeq: number | null = null;
  private readonly gate: ReplayGate;
  /** Changes with every connection opened or lost: work meant for an earlier one is dropped. */
  private connection = 0;
  /** Store work runs one step after another, in the order it was asked for. */
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly options: SessionOutboxOptions) {
    this.gate = new ReplayGate((found) => {
      const connection = this.connection;
      this.run(() => (connection === this.connection ? this.settle(found) : Promise.resolve()));
    });
  }

  /**
   * Reads the room's entries of this device; resolves with each undelivered message's mark.
   * Those handed before are recorded as own frames, to be looked for in the next replay.
   */
  async load(): Promise<{ marks: Map<string, DeliveryMark> }> {
    const { storage, roomId, deviceId } = this.options;
    this.entries = (await storage.listOutbox(roomId)).filter((e): e is Entry => e.deviceId === deviceId && e.id !== undefined);
    const marks = new Map<string, DeliveryMark>();
    for (const e of this.entries) {
      const mark = markOf(e);
      if (mark) marks.set(e.blockId, mark);
      if (e.state === "sent") this.options.own.handed(ownFrame(e));
    }
    return { marks };
  }

  /**
   * The lowest number a connection must replay from so that every handed message can be looked
   * for; undefined when nothing waits for confirmation.
   */
  replayFrom(): number | undefined {
    let from: number | undefined;
    for (const e of this.entries) {
      if (e.state === "sent" && e.afterSeq !== null) from = from === undefined ? e.afterSeq : Math.min(from, e.afterSeq);
    }
    return from;
  }

  /** Keeps a new own message; it goes out as soon as the connection allows. */
  queue(blockId: string, frame: string, now: number): void {
    const { storage, roomId, deviceId } = this.options;
    this.run(async () => {
      const entry: OutboxEntry = { roomId, deviceId, blockId, frame, queuedAt: now, state: "pending", afterSeq: this.lastSeq };
      const id = await storage.addOutboxEntry(entry);
      this.entries.push({ ...entry, id });
      await this.flush();
    });
  }

  /** A connection opened; `numbered` when the relay greets it and numbers its frames. */
  opened(numbered: boolean): void {
    this.numbered = numbered;
    this.ready = false;
    this.gate.reset();
    const connection = ++this.connection;
    // Without numbers nothing can be confirmed: what earlier connections took counts as delivered.
    if (!numbered) {
      this.run(async () => {
        if (connection !== this.connection) return;
        for (const e of this.entries.filter((x) => x.state === "sent")) await this.drop(e);
        this.ready = true;
        await this.flush();
      });
    }
  }

  closed(): void {
    this.ready = false;
    this.connection += 1;
    this.gate.reset();
  }

  /** The relay turned this device away from the room: nothing waiting can go out. */
  refused(): void {
    this.ready = false;
    this.connection += 1;
    this.run(async () => {
      for (const e of this.entries) if (e.state === "pending") await this.setState(e, "failed");
    });
  }

  hello(hello: RelayHello): void {
    this.seen(hello.seq);
    this.gate.onHello(hello);
  }

  /** A numbered frame; `own`: the record's frame it is the copy of, if any. */
  envelope(env: RelayEnvelope, own: OwnFrame | null): void {
    this.seen(env.seq);
    this.gate.onEnvelope(env, own);
  }

  retry(blockId: string): void {
    this.run(async () => {
      const e = this.entries.find((x) => x.blockId === blockId);
      if (!e || e.state !== "failed") return;
      await this.setState(e, "pending");
      await this.flush();
    });
  }

  /** Forgets an undelivered message; resolves once it is gone from the outbox. */
  discard(blockId: string): Promise<void> {
    return this.run(async () => {
      const e = this.entries.find((x) => x.blockId === blockId);
      if (e && e.state !== "sent") await this.drop(e);
    });
  }

  /** Resolves once all outbox work asked for so far has run. */
  idle(): Promise<void> {
    return this.chain;
  }

  private seen(seq: number): void {
    this.lastSeq = this.lastSeq === null ? seq : Math.max(this.lastSeq, seq);
  }

  private run(step: () => Promise<void>): Promise<void> {
    this.chain = this.chain.then(step).catch(warn);
    return this.chain;
  }

  /** The backlog has been replayed: drop what the relay has, send again what it never got, then the rest. */
  private async settle(found: ReadonlySet<string>): Promise<void> {
    const handed = this.entries.filter((e) => e.state === "sent");
    const { committed, lost } = settleHanded(handed, found);
    for (const e of committed) await this.drop(e);
    for (const e of lost) await this.setState(e, "pending");
    this.ready = true;
    await this.flush();
  }

  private async flush(): Promise<void> {
    for (const e of [...this.entries]) {
      if (!this.ready) return;
      if (e.state !== "pending") continue;
      if (this.numbered) {
        // Recorded as handed before it goes: a restart in between finds it unconfirmed and
        // looks for it in the next replay instead of losing it.
        e.afterSeq = this.lastSeq;
        e.connId = this.options.own.currentConnection();
        await this.setState(e, "sent");
        if (!this.ready || !this.hand(e)) {
          // Not handed after all (the connection went meanwhile): it waits again, marked so.
          await this.setState(e, "pending");
          return;
        }
      } else {
        if (!this.hand(e)) return;
        await this.drop(e);
      }
    }
  }

  private hand(e: Entry): boolean {
    if (!this.options.send(e.frame)) return false;
    // Its copy in a later replay is then known as this window's.
    if (this.numbered) this.options.own.handed(ownFrame(e));
    return true;
  }

  private async setState(e: Entry, state: OutboxEntry["state"]): Promise<void> {
    e.state = state;
    await this.options.storage.putOutboxEntry({ ...e });
    this.options.onMark(e.blockId, markOf(e));
  }

  private async drop(e: Entry): Promise<void> {
    this.options.own.forget(e.blockId);
    await this.options.storage.deleteOutboxEntry(e.id);
    this.entries = this.entries.filter((x) => x !== e);
    this.options.onMark(e.blockId, null);
  }
}

function ownFrame(e: OutboxEntry): OwnFrame {
  return { id: e.blockId, frame: e.frame, connId: e.connId ?? null, afterSeq: e.afterSeq };
}

function markOf(e: OutboxEntry): DeliveryMark | null {
  return e.state === "pending" ? "pending" : e.state === "failed" ? "failed" : null;
}
