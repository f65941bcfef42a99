// The one record of this window's own frames on their way to the relay, asked by everything
// that must tell whether a relayed frame of this device is one this window sent: the outbox
// settling after a replay, the replay itself, and the store. A frame is known by the relay
// connection that carried it (the envelope's conn_id) and, among that connection's frames of
// the same text, by order; never by text and time alone, since the account's other windows send
// the same texts on connections of their own.
import type { RelayEnvelope } from "./relayEnvelope";

export interface OwnFrame {
  /** The stored event that shows the frame. */
  id: string;
  frame: string;
  /** The relay's number for the connection that carried it; null when unknown (any of this device's). */
  connId: number | null;
  /** The relay's highest number known when it was handed: its copy is numbered after it. */
  afterSeq: number | null;
}

/** Whether a relayed frame is the copy of an own frame, as the relay numbered it. */
export function isCopyOf(own: Pick<OwnFrame, "frame" | "connId" | "afterSeq">, env: RelayEnvelope): boolean {
  return env.frame === own.frame && env.seq > (own.afterSeq ?? -1) && (own.connId === null || own.connId === env.connId);
}

export class OwnFrames {
  /** Handed frames not yet found in a replay, oldest first. */
  private frames: OwnFrame[] = [];
  /** The relay's number for the open connection, once its greeting named it. */
  private connection: number | null = null;

  constructor(private readonly deviceId: string) {}

  /** A connection's greeting named its number: frames handed from now on go by it. */
  connected(connId: number): void {
    this.connection = connId;
  }

  disconnected(): void {
    this.connection = null;
  }

  /** The number of the connection frames are handed to now, or null. */
  currentConnection(): number | null {
    return this.connection;
  }

  /** Records a frame handed to the relay; one handed again replaces its earlier record. */
  handed(frame: OwnFrame): void {
    this.forget(frame.id);
    this.frames.push(frame);
  }

  /** Forgets a frame that will not come back: dropped before it went, or known delivered. */
  forget(id: string): void {
    this.frames = this.frames.filter((f) => f.id !== id);
  }

  /**
   * The own frame a relayed frame is the copy of, taken from the record; null for anything
   * else, such as the same text from this account's other windows.
   */
  claim(env: RelayEnvelope): OwnFrame | null {
    if (env.deviceId !== this.deviceId || env.connId === null) return null;
    const at = this.frames.findIndex((f) => isCopyOf(f, env));
    return at < 0 ? null : this.frames.splice(at, 1)[0]!;
  }
}
