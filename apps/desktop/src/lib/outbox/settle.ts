import type { OutboxEntry } from "../storage/types";
import type { RelayEnvelope, RelayHello } from "../room/relayEnvelope";

/**
 * Splits the entries handed to an earlier connection into those the relay committed (found,
 * in order, among this device's replayed frames after the number known when they were
 * handed) and those it never got. Chat frames carry no id: the same text sent twice is told
 * apart by order alone.
 */
export function settleHanded<T extends OutboxEntry>(handed: readonly T[], ownReplay: readonly RelayEnvelope[]): { committed: T[]; lost: T[] } {
  const committed: T[] = [];
  const lost: T[] = [];
  let from = 0;
  for (const entry of handed) {
    const after = entry.afterSeq ?? -1;
    let at = -1;
    for (let k = from; k < ownReplay.length; k++) {
      const env = ownReplay[k]!;
      if (env.seq > after && env.frame === entry.frame) {
        at = k;
        break;
      }
    }
    if (at < 0) lost.push(entry);
    else {
      committed.push(entry);
      from = at + 1;
    }
  }
  return { committed, lost };
}

/**
 * Gathers one connection's backlog of this device's own frames and reports once the backlog
 * has been replayed to its end (at once when there is none).
 */
export class ReplayGate {
  private hello: RelayHello | null = null;
  private own: RelayEnvelope[] = [];
  private settled = false;

  constructor(
    private readonly deviceId: string,
    private readonly onSettled: (ownReplay: RelayEnvelope[], hello: RelayHello) => void,
  ) {}

  /** A new connection: nothing is known until its greeting. */
  reset(): void {
    this.hello = null;
    this.own = [];
    this.settled = false;
  }

  onHello(hello: RelayHello): void {
    this.reset();
    this.hello = hello;
    const from = Math.max((hello.since ?? hello.seq) + 1, hello.firstSeq);
    if (from > hello.seq) this.settle();
  }

  onEnvelope(env: RelayEnvelope): void {
    const hello = this.hello;
    if (!hello || this.settled) return;
    if (env.seq <= hello.seq && env.deviceId === this.deviceId) this.own.push(env);
    if (env.seq >= hello.seq) this.settle();
  }

  private settle(): void {
    this.settled = true;
    this.onSettled(this.own, this.hello!);
  }
}
