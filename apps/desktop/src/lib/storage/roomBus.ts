// The room change signal: writers tell the room list to reload.

type Handler = () => void;

const handlers: Handler[] = [];

export function onRoomsChanged(handler: Handler): () => void {
  handlers.push(handler);
  return () => {
    const at = handlers.indexOf(handler);
    if (at >= 0) handlers.splice(at, 1);
  };
}

export function notifyRoomsChanged(): void {
  // A copy, so a handler that unsubscribes during the call does not skip the next one.
  for (const handler of [...handlers]) handler();
}
