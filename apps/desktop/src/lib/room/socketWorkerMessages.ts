// What the page and the socket worker say to each other.

/** The page's commands; `id` names one socket of the page. */
export type WorkerCommand =
  | { op: "open"; id: number; url: string; protocols: string[] }
  | { op: "send"; id: number; text: string }
  /** Closes the socket; after an `end` it is the page's answer, which the worker meets with `close`. */
  | { op: "close"; id: number }
  /** The page has handled the last batch and can take the next. */
  | { op: "ack" };

/**
 * One thing that happened to a socket, in the order it happened. A socket that fails or is
 * dropped reports `end`; sends the page made before it heard of that come back in the
 * `close` that follows the page's answer, so that none of them is lost.
 */
export type SocketEvent =
  | { id: number; kind: "open"; protocol: string }
  | { id: number; kind: "message"; text: string }
  | { id: number; kind: "end" }
  | { id: number; kind: "close"; unsent: string[]; code?: number };

/** The worker's only report: what happened since the last batch. */
export interface WorkerBatch {
  events: SocketEvent[];
}
