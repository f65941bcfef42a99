import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { RoomSession } from "./room/roomSession";
import type { RoomAuth, RoomUser, UseRoomResult } from "./room/types";

/**
 * Opens the room session for one room and device; a change of either ends it and starts
 * a new one. The user is read when the session starts, for mention detection only.
 * `auth` supplies the session token that an account device id needs on the relay.
 */
export function useRoom(roomId: string, deviceId: string, user: RoomUser | null, auth?: RoomAuth): UseRoomResult {
  const userRef = useRef(user);
  const authRef = useRef(auth);
  useEffect(() => {
    userRef.current = user;
    authRef.current = auth;
  });

  const session = useMemo(() => new RoomSession({ roomId, deviceId }), [roomId, deviceId]);

  useEffect(() => {
    void session.start(userRef.current, { getSessionToken: () => authRef.current?.getSessionToken() });
    return () => session.end();
  }, [session]);

  const snapshot = useSyncExternalStore(session.subscribe, session.getSnapshot);
  return useMemo(
    () => ({
      messages: snapshot.messages,
      peers: snapshot.peers,
      status: snapshot.status,
      send: session.send,
      sendAttachment: session.sendAttachment,
      sendRaw: session.sendRaw,
      retrySend: session.retrySend,
      discardSend: session.discardSend,
      subscribeAgentOutput: session.subscribeAgentOutput,
    }),
    [snapshot, session],
  );
}
