// Entry of the socket worker (see socketWorkerServer).
import { createSocketServer } from "./socketWorkerServer";
import type { WorkerCommand } from "./socketWorkerMessages";

const scope = self as unknown as { postMessage(message: unknown): void; onmessage: ((e: MessageEvent<WorkerCommand>) => void) | null };
const handle = createSocketServer(
  (batch) => scope.postMessage(batch),
  (url, protocols) => new WebSocket(url, protocols),
);
scope.onmessage = (e) => handle(e.data);
