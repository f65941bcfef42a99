import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLocation, useNavigate, useParams } from "react-router";
import { Composer, type ComposerHandle } from "../components/composer/Composer";
import { useDialog } from "../components/dialogs/DialogProvider";
import { MessageList } from "../components/messages/MessageList";
import { InviteButton } from "../components/InviteButton";
import { RoomHeader } from "../components/room/RoomHeader";
import { RoomMembersPanel } from "../components/room/RoomMembersPanel";
import type { FocusMessageState } from "../components/search/MessageSearch";
import { DeliveryActionsContext } from "../components/messages/deliveryActions";
import { isDesktopShell } from "../lib/agentHost";
import { getRoomAdapters } from "../lib/auth/authApi";
import { useAuth } from "../lib/auth/AuthProvider";
import type { RoomAdapter } from "../lib/auth/authTypes";
import { directRoomId } from "../lib/conversation/directRoom";
import type { BubbleMessage } from "../lib/conversation/listItems";
import { anonymousDeviceId, chooseDeviceId, mentionCandidates, toBubbleMessage } from "../lib/conversation/roomItems";
import { roomIdProblem } from "../lib/room/ids";
import type { ChatMessage } from "../lib/room/types";
import { rememberProfile } from "../lib/people/profileCache";
import { useRoom } from "../lib/useRoom";
import "../styles/conversation.css";

/** Shown above the composer while the room has no connection: what is typed is kept and sent later. */
export const OFFLINE_COMPOSER_NOTE = "未连接：消息会先保存在本机，重新连接后自动发送。";

/** How often the room's agent adapters are asked again while the room is shown. */
export const ADAPTER_REFRESH_MS = 30_000;

/**
 * Wait after an agent host joins or leaves before asking for the room's adapters again: it
 * announces its adapters just after joining.
 */
export const AGENT_PRESENCE_SETTLE_MS = 1000;

/** People connect as accounts ("usr_") or anonymous devices ("anon-"); anything else is an agent host. */
function isAgentHostDevice(deviceId: string): boolean {
  return !deviceId.startsWith("usr_") && !deviceId.startsWith("anon-");
}

/** Keeps well-formed adapters only: the reply is not checked by the service client. */
function wellFormed(list: unknown[]): RoomAdapter[] {
  return list
    .filter((a): a is RoomAdapter => typeof a === "object" && a !== null && typeof (a as RoomAdapter).id === "string")
    .map((a) => ({ ...a, usages: Array.isArray(a.usages) ? a.usages.filter((u) => typeof u?.label === "string" && typeof u?.template === "string") : [] }));
}

/**
 * The room's adapters, asked now, every 30 s, and shortly after an agent host joins or leaves
 * (`agentsKey` changes); answers for a room no longer shown are dropped.
 */
function useRoomAdapters(roomId: string, agentsKey: string, session: string | null): RoomAdapter[] {
  const [state, setState] = useState<{ roomId: string; adapters: RoomAdapter[] }>({ roomId, adapters: [] });
  useEffect(() => {
    let current = true;
    const ask = () =>
      void getRoomAdapters(roomId, session).then((list) => {
        if (current) setState({ roomId, adapters: wellFormed(list) });
      });
    ask();
    const timer = setInterval(ask, ADAPTER_REFRESH_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [roomId, session]);
  const seenAgents = useRef(agentsKey);
  useEffect(() => {
    if (seenAgents.current === agentsKey) return;
    seenAgents.current = agentsKey;
    let current = true;
    const timer = setTimeout(
      () =>
        void getRoomAdapters(roomId, session).then((list) => {
          if (current) setState({ roomId, adapters: wellFormed(list) });
        }),
      AGENT_PRESENCE_SETTLE_MS,
    );
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [roomId, agentsKey, session]);
  return state.roomId === roomId ? state.adapters : [];
}

/** One list item per message object; unchanged messages keep their item, so their rows are not redrawn. */
const bubbleCache = new WeakMap<ChatMessage, BubbleMessage>();

/** Why the relay turned this room away, in words that say what to do next. */
function RoomRefused({ roomId, signedIn }: { roomId: string; signedIn: boolean }) {
  const hint = roomId.startsWith("dm-")
    ? "这是两个人之间的私聊，只有他们本人登录后才能进入。"
    : signedIn
      ? "请向这个 Room 的成员索取邀请链接，打开链接接受邀请后即可进入。"
      : "请先登录，再向这个 Room 的成员索取邀请链接，接受邀请后即可进入。";
  return (
    <div className="empty-state room-refused" role="alert">
      <h2>你不是这个 Room 的成员</h2>
      <p>{hint}</p>
    </div>
  );
}

function bubbleOf(m: ChatMessage): BubbleMessage {
  let b = bubbleCache.get(m);
  if (!b) {
    b = toBubbleMessage(m);
    bubbleCache.set(m, b);
  }
  return b;
}

export function RoomPage() {
  const roomId = useParams().roomId ?? "default";
  const problem = roomIdProblem(roomId);
  // The relay refuses such a room: connecting would only retry for ever.
  if (problem) return <InvalidRoom roomId={roomId} problem={problem} />;
  return <RoomView roomId={roomId} />;
}

/** Longest part of a refused room id shown back. */
const SHOWN_ROOM_ID_CHARS = 60;

function InvalidRoom({ roomId, problem }: { roomId: string; problem: string }) {
  const shown = roomId.length > SHOWN_ROOM_ID_CHARS ? `${roomId.slice(0, SHOWN_ROOM_ID_CHARS)}…` : roomId;
  return (
    <div className="room-page">
      <div className="room-invalid" role="alert">
        <p>这个房间名无效，无法进入。</p>
        <p>{problem}</p>
        <p className="room-invalid-id">{shown}</p>
      </div>
    </div>
  );
}

/** The message a search asked this page to show, with the navigation that asked. */
function useFocusRequest(): { id: string; key: string } | undefined {
  const { state, key } = useLocation();
  const id = (state as Partial<FocusMessageState> | null)?.focusMessage;
  return useMemo(() => (typeof id === "string" ? { id, key } : undefined), [id, key]);
}

function RoomView({ roomId }: { roomId: string }) {
  const { search } = useLocation();
  const focus = useFocusRequest();
  const navigate = useNavigate();
  const dialog = useDialog();
  const { user, session } = useAuth();
  const userId = user?.id ?? null;
  const deviceId = useMemo(() => chooseDeviceId(search, userId, anonymousDeviceId), [search, userId]);

  const sessionRef = useRef(session);
  useEffect(() => {
    sessionRef.current = session;
  });
  const auth = useMemo(() => ({ getSessionToken: () => sessionRef.current }), []);
  const room = useRoom(roomId, deviceId, user, auth);
  // Own messages from other windows, and approval cards, name the user as everyone else sees them.
  useEffect(() => {
    if (user) rememberProfile(user);
  }, [user]);

  const agentsKey = useMemo(
    () =>
      room.peers
        .filter((p) => isAgentHostDevice(p.device_id))
        .map((p) => p.conn_id)
        .join(","),
    [room.peers],
  );
  const adapters = useRoomAdapters(roomId, agentsKey, session);
  const items = useMemo(() => room.messages.map(bubbleOf), [room.messages]);
  const suggestions = useMemo(() => mentionCandidates(room.messages), [room.messages]);
  const composer = useRef<ComposerHandle>(null);
  const mayTakeFocus = useCallback(() => !composer.current?.hasDraft(), []);

  const openDirect = useCallback(
    (personId: string) => void navigate(`/rooms/${encodeURIComponent(directRoomId(userId ?? deviceId, personId))}`),
    [navigate, userId, deviceId],
  );
  const showError = useCallback((message: string) => void dialog.alert({ message }), [dialog]);
  const deliveryActions = useMemo(() => ({ retry: room.retrySend, discard: room.discardSend }), [room.retrySend, room.discardSend]);
  const offline = room.status !== "open";

  return (
    <div className="room-page">
      <RoomHeader roomId={roomId} status={room.status}>
        <InviteButton roomId={roomId} onLeft={() => void navigate("/rooms")} />
      </RoomHeader>
      <div className="room-body">
        {room.status === "refused" ? (
          <RoomRefused roomId={roomId} signedIn={userId !== null} />
        ) : (
          <div className="room-conversation">
            <DeliveryActionsContext.Provider value={deliveryActions}>
              <MessageList
                messages={items}
                currentUserId={userId}
                sendRaw={room.sendRaw}
                subscribeAgentOutput={room.subscribeAgentOutput}
                emptyAction={isDesktopShell() ? <InviteButton roomId={roomId} /> : undefined}
                mayTakeFocus={mayTakeFocus}
                focus={focus}
              />
            </DeliveryActionsContext.Provider>
            {offline && <p className="composer-offline-note">{OFFLINE_COMPOSER_NOTE}</p>}
            <Composer
              ref={composer}
              disabled={false}
              adapters={adapters}
              mentionSuggestions={suggestions}
              onSend={room.send}
              onSendAttachment={room.sendAttachment}
              onError={showError}
            />
          </div>
        )}
        <RoomMembersPanel
          user={user}
          deviceId={deviceId}
          adapters={adapters}
          peers={room.peers}
          onPickAgent={(id) => composer.current?.focusAgent(id)}
          onPickPerson={openDirect}
        />
      </div>
    </div>
  );
}
