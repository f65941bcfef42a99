import type { OutboxEntry } from "../storage/types";
import type { OwnFrame } from "../room/ownFrames";
import type { RelayEnvelope, RelayHello } from "../room/relayEnvelope";

/**
 * Splits the entries handed to an earlier connection into those the relay committed (the
 * record of own frames found their copies in the replay: `found`, by block id) and those it
 * never got.
 */
export function settleHanded<T extends OutboxEntry>(handed: readonly T[], found: ReadonlySet<string>): { committed: T[]; lost: T[] } {
  const committed: T[] = [];
  const lost: T[] = [];
  for (const entry of handed) (found.has(entry.blockId) ? committed : lost).push(entry);
  return { committed, lost };
}

/**
 * Gathers which own frames one connection's backlog brought back and reports once the backlog
 * has been replayed to its end (at once when there is none).
 */
export class ReplayGate {
  private hello: RelayHello | null = null;
  private found = new Set<string>();
  private settled = false;

  constructor(private readonly onSettled: (found: ReadonlySet<string>, hello: RelayHello) => void) {}

  /** A new connection: nothing is known until its greeting. */
  reset(): void {
    this.hello = null;
    this.found = new Set();
    this.settled = false;
  }

  onHello(hello: RelayHello): void {
    this.reset();
    this.hello = hello;
    const from = Math.max((hello.since ?? hello.seq) + 1, hello.firstSeq);
    if (from > hello.seq) this.settle();
  }

  /** A numbered frame; `own`: the own frame it is the copy of, if any. */
  onEnvelope(env: RelayEnvelope, own: OwnFrame | null): void {
    const hello = this.hello;
    if (!hello || this.settled) return;
    if (env.seq <= hello.seq && own) this.found.add(own.id);
    if (env.seq >= hello.seq) this.settle();
  }

  private settle(): void {
    this.settled = true;
    this.onSettled(this.found, this.hello!);
  }
}
