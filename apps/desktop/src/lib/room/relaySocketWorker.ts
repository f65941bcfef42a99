// Entry of the socket worker (see socketWorkerServer).
import { openDirectSocket } from "./browserSocket";
import { createSocketServer } from "./socketWorkerServer";
import type { WorkerCommand } from "./socketWorkerMessages";

const scope = self as unknown as { postMessage(message: unknown): void; onmessage: ((e: MessageEvent<WorkerCommand>) => void) | null };
const handle = createSocketServer((batch) => scope.postMessage(batch), openDirectSocket);
scope.onmessage = (e) => handle(e.data);
