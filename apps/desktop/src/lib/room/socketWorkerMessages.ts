// What the page and the socket worker say to each other.

/** The page's commands; `id` names one socket of the page. */
export type WorkerCommand =
  | { op: "open"; id: number; url: string; protocols: string[] }
  | { op: "send"; id: number; text: string }
  | { op: "close"; id: number }
  /** The page has handled the last batch and can take the next. */
  | { op: "ack" };

/** One thing that happened to a socket, in the order it happened. */
export type SocketEvent = { id: number; kind: "open" } | { id: number; kind: "message"; text: string } | { id: number; kind: "close"; code?: number };

/** The worker's only report: what happened since the last batch. */
export interface WorkerBatch {
  events: SocketEvent[];
}
