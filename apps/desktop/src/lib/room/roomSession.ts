// The engine behind an open room: history, the relay connection, the dispatch of incoming
// frames into conversation entries, and the send operations. Plain module; the React hook
// only subscribes to it.
import { maybeNotify, textMentions } from "../alerts";
import { getStorage, notifyRoomsChanged } from "../storage";
import type { Storage, StoredEvent } from "../storage/types";
import { decodeAgentChunk, releaseAgentDecoder } from "./agentOutputDecoders";
import { makeBlockId } from "./ids";
import { inferRelayUrl } from "./relayUrl";
import {
  chatAttachmentMessage,
  frameBytes,
  frameParser,
  invocationListQueryMessage,
  isEchoedClientMessage,
  parseAgentOutput,
  parseApprovalRequest,
  parseChatAttachment,
  parseInvocationList,
  parseLegacyOutputLine,
  parsePresence,
  parseResizeAck,
  parseSystemNotice,
  RELAY_MAX_FRAME_BYTES,
} from "./relayMessages";
import { storedToChat } from "./storedToChat";
import type { AgentOutputListener, ChatAttachment, ChatMessage, Peer, RoomAuth, RoomUser, WsStatus } from "./types";
import { WsClient } from "./wsClient";
import { ENVELOPE_SUBPROTOCOL, parseRelayEnvelope, parseRelayHello } from "../outbox/envelope";
import { SessionOutbox, type DeliveryMark } from "../outbox/sessionOutbox";

/** The room list shows at most this much of the last message. */
export const PREVIEW_MAX_UNITS = 120;
/** A notification shows at most this much of a message before "…". */
export const ALERT_BODY_MAX_UNITS = 80;
/**
 * Agent output reaches terminals at once through `subscribeAgentOutput`; the entry text in
 * `messages` is brought up to date at most this often, so a fast stream does not redraw
 * the whole conversation for every chunk.
 */
export const OUTPUT_PUBLISH_INTERVAL_MS = 100;

export interface RoomSnapshot {
  messages: ChatMessage[];
  peers: Peer[];
  status: WsStatus;
}

export interface RoomSessionOptions {
  roomId: string;
  deviceId: string;
  /** The store to use; the client's shared store when absent. */
  openStorage?: () => Promise<Storage>;
}

const EMPTY: RoomSnapshot = { messages: [], peers: [], status: "closed" };

function attachmentSummary(a: ChatAttachment): string {
  if (a.kind === "image") return `发送了一张图片: ${a.name}`;
  if (a.kind === "audio") return `发送了一条语音: ${a.name}`;
  return `发送了 HTML 文件: ${a.name}`;
}

function ownAttachmentPreview(a: ChatAttachment): string {
  if (a.caption) return a.caption;
  switch ((a as { kind: string }).kind) {
    case "image":
      return "[图片]";
    case "audio":
      return "[语音]";
    case "html":
      return "[HTML 内容]";
    default:
      return "[附件]";
  }
}

function alertBody(text: string): string {
  return text.length > ALERT_BODY_MAX_UNITS ? `${text.slice(0, ALERT_BODY_MAX_UNITS)}…` : text;
}

/** An adapter mention in a sent message. */
const MENTION = /@([A-Za-z0-9][\w.-]*)/g;
/** How long a sent mention waits for the invocation it starts. */
const OWN_MENTION_WINDOW_MS = 60_000;

/** Whether a frame can be a JSON object: its first character past JSON white space is "{". */
function mayBeObject(text: string): boolean {
  return /^[ \t\n\r]*\{/.test(text);
}

/** Background writes and alerts are not reported; this keeps their failures quiet. */
function quietly(work: Promise<unknown>): void {
  work.catch(() => {});
}

export class RoomSession {
  private snapshot: RoomSnapshot = EMPTY;
  private readonly listeners = new Set<() => void>();
  private client: WsClient | null = null;
  private storage: Storage | null = null;
  private user: RoomUser | null = null;
  private auth: RoomAuth | undefined;
  /** Incremented by every start and end: a start is alive while it holds the current value. */
  private generation = 0;
  private openCount = 0;
  /** Index in `messages` of each invocation's entry; entries are only appended during a session. */
  private readonly invocationIndex = new Map<string, number>();
  /** Full output text of invocations whose entry text lags behind. */
  private readonly pendingOutput = new Map<string, string>();
  private publishTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly outputListeners = new Map<string, Set<AgentOutputListener>>();
  /** Adapters this window mentioned lately, oldest first: a new invocation of one counts as started here. */
  private ownMentions: { adapter: string; at: number }[] = [];
  /** Invocations whose approval request named this window's device as the caller. */
  private readonly ownInvocations = new Set<string>();
  private outbox: SessionOutbox | null = null;
  /** Highest relay number held: stored with received messages, and where a catch-up starts. */
  private knownSeq = 0;
  /** Relay number of the frame being handled, stored with the message it becomes. */
  private incomingSeq: number | null = null;

  constructor(private readonly options: RoomSessionOptions) {}

  // ---- store for the view ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): RoomSnapshot => this.snapshot;

  /**
   * Streams an invocation's output: the listener is called at once with everything decoded
   * so far (when there is any), then with each newly decoded piece.
   */
  subscribeAgentOutput = (invocationId: string, listener: AgentOutputListener): (() => void) => {
    let set = this.outputListeners.get(invocationId);
    if (!set) {
      set = new Set();
      this.outputListeners.set(invocationId, set);
    }
    set.add(listener);
    const sofar = this.agentOutputText(invocationId);
    if (sofar !== "") listener(sofar);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.outputListeners.get(invocationId) === set) this.outputListeners.delete(invocationId);
    };
  };

  private agentOutputText(invocationId: string): string {
    const pending = this.pendingOutput.get(invocationId);
    if (pending !== undefined) return pending;
    const at = this.invocationIndex.get(invocationId);
    return at === undefined ? "" : (this.snapshot.messages[at]?.text ?? "");
  }

  // ---- lifecycle ----

  /**
   * Starts (or restarts) the session. `user` serves mention detection; `auth` supplies the
   * session token that an account device id must show the relay.
   */
  async start(user: RoomUser | null = null, auth?: RoomAuth): Promise<void> {
    this.stopCurrent();
    const generation = ++this.generation;
    const alive = () => generation === this.generation;
    this.user = user;
    this.auth = auth;
    this.openCount = 0;
    this.commit({ messages: [], peers: [], status: "closed" });
    const { roomId, deviceId } = this.options;
    try {
      const storage = await (this.options.openStorage ?? getStorage)();
      const events = await storage.listEvents(roomId);
      if (!alive()) return;
      this.storage = storage;
      const outbox = new SessionOutbox({
        storage,
        roomId,
        deviceId,
        send: (frame) => this.client?.sendIfOpen(frame) ?? false,
        onMark: (blockId, mark) => {
          if (alive()) this.markDelivery(blockId, mark);
        },
      });
      const marks = await outbox.load();
      if (!alive()) return;
      this.outbox = outbox;

      let maxSeq = 0;
      let maxServerSeq = 0;
      const history: ChatMessage[] = [];
      for (const event of events) {
        maxSeq = Math.max(maxSeq, event.seq);
        maxServerSeq = Math.max(maxServerSeq, event.serverSeq ?? 0);
        const entry = storedToChat(event, deviceId);
        const mark = marks.get(event.blockId);
        if (entry) history.push(mark ? { ...entry, delivery: mark } : entry);
      }
      quietly(storage.setReadCursor(roomId, maxSeq).then(notifyRoomsChanged));
      this.commit({ ...this.snapshot, messages: history });

      this.knownSeq = maxServerSeq;
      const client = new WsClient({
        url: inferRelayUrl().wsUrl,
        room: roomId,
        device: deviceId,
        offerEnvelope: true,
        // From the last number held, or earlier when handed messages still wait to be found.
        getSince: () => {
          const handed = outbox.replayFrom();
          const held = this.knownSeq > 0 ? this.knownSeq : undefined;
          return handed === undefined ? held : Math.min(handed, held ?? handed);
        },
        getSessionToken: () => this.auth?.getSessionToken(),
        onMessage: (text) => {
          if (alive()) this.receiveFrame(text);
        },
        onStatus: (status) => {
          if (!alive()) return;
          if (status === "open") outbox.opened(client.getProtocol() === ENVELOPE_SUBPROTOCOL);
          else if (status === "refused") outbox.refused();
          else outbox.closed();
          // Presence belongs to one connection: the next one's presence frames list the room anew.
          this.commit({ ...this.flushed(), status, ...(status === "open" ? {} : { peers: [] }) });
          if (status !== "open") return;
          this.openCount += 1;
          // A reconnection: ask which invocations still run, ahead of the queued texts.
          if (this.openCount >= 2) client.send(invocationListQueryMessage());
        },
      });
      this.client = client;
      client.connect();
    } catch (err) {
      if (alive()) console.error("[useRoom] init failed", err);
    }
  }

  /** Ends the session: later frames, status reports and store results change nothing. */
  end(): void {
    this.stopCurrent();
    this.generation += 1;
  }

  private stopCurrent(): void {
    this.client?.close();
    this.client = null;
    this.storage = null;
    this.outbox = null;
    if (this.publishTimer !== null) clearTimeout(this.publishTimer);
    this.publishTimer = null;
    this.pendingOutput.clear();
    this.invocationIndex.clear();
  }

  // ---- sending ----

  send = (text: string): void => {
    const trimmed = text.trim();
    if (trimmed === "" || !this.client) return;
    const now = Date.now();
    const id = makeBlockId("local_", now);
    this.store({ blockId: id, ts: now, senderId: this.options.deviceId, type: "text", body: { content: trimmed, mentions: [] } }, trimmed);
    this.append({ id, device: this.options.deviceId, text: trimmed, receivedAt: now, fromSelf: true, ...(this.outbox ? { delivery: "pending" as const } : {}) });
    for (const match of trimmed.matchAll(MENTION)) this.ownMentions.push({ adapter: match[1]!, at: now });
    this.deliver(id, trimmed, now);
  };

  /** Through the kept outbox; straight to the connection when the store could not be opened. */
  private deliver(blockId: string, frame: string, now: number): void {
    if (this.outbox) this.outbox.queue(blockId, frame, now);
    else this.client?.send(frame);
  }

  retrySend = (id: string): void => {
    this.outbox?.retry(id);
  };

  discardSend = (id: string): void => {
    const outbox = this.outbox;
    const storage = this.storage;
    if (!outbox || !storage) return;
    const base = this.flushed();
    const at = base.messages.findIndex((m) => m.id === id);
    if (at < 0 || base.messages[at]!.delivery === undefined) return;
    this.commit({ ...base, messages: base.messages.filter((_, i) => i !== at) });
    quietly(outbox.discard(id).then(() => storage.deleteEvent(id)));
  };

  private markDelivery(blockId: string, mark: DeliveryMark | null): void {
    const base = this.flushed();
    for (let i = base.messages.length - 1; i >= 0; i--) {
      const m = base.messages[i]!;
      if (m.id !== blockId) continue;
      if (m.delivery === (mark ?? undefined)) return;
      const { delivery: _old, ...rest } = m;
      const messages = [...base.messages];
      messages[i] = mark ? { ...rest, delivery: mark } : rest;
      this.commit({ ...base, messages });
      return;
    }
  }

  /**
   * One frame from the relay. On a numbered connection the greeting and the numbers feed the
   * outbox; frames already held, and this device's own frames replayed, are not shown again.
   */
  private receiveFrame(text: string): void {
    if (this.client?.getProtocol() !== ENVELOPE_SUBPROTOCOL) return this.handleIncoming(text);
    const hello = parseRelayHello(text);
    if (hello) return this.outbox?.hello(hello);
    const env = parseRelayEnvelope(text);
    if (!env) return this.handleIncoming(text);
    this.outbox?.envelope(env);
    if (env.seq <= this.knownSeq) return;
    this.knownSeq = env.seq;
    if (env.device_id === this.options.deviceId) return;
    this.incomingSeq = env.seq;
    try {
      this.handleIncoming(env.frame);
    } finally {
      this.incomingSeq = null;
    }
  }

  /** False, with nothing shown or stored, when the attachment cannot go out in one relay frame. */
  sendAttachment = (attachment: ChatAttachment): boolean => {
    if (!this.client) return false;
    const wire = chatAttachmentMessage(attachment);
    if (frameBytes(wire) > RELAY_MAX_FRAME_BYTES) {
      console.warn("[useRoom] attachment too big for one relay frame", attachment.name);
      return false;
    }
    const now = Date.now();
    const id = makeBlockId("local_", now);
    this.store(
      { blockId: id, ts: now, senderId: this.options.deviceId, type: "attachment", body: { content: wire, attachment } },
      ownAttachmentPreview(attachment),
    );
    this.append({
      id,
      device: this.options.deviceId,
      text: attachment.caption ?? "",
      receivedAt: now,
      fromSelf: true,
      attachment,
      ...(this.outbox ? { delivery: "pending" as const } : {}),
    });
    this.deliver(id, wire, now);
    return true;
  };

  sendRaw = (text: string): void => {
    this.client?.send(text);
  };

  /** Writes an own message, then refreshes the room's preview once it is stored. */
  private store(fields: Pick<StoredEvent, "blockId" | "ts" | "senderId" | "type" | "body">, preview: string): void {
    const storage = this.storage;
    if (!storage) return;
    quietly(storage.appendEvent(this.event(fields)).then(() => this.bumpRoomWith(storage, preview, fields.ts)));
  }

  private event(fields: Pick<StoredEvent, "blockId" | "ts" | "senderId" | "type" | "body">): StoredEvent {
    return { seq: 0, serverSeq: this.incomingSeq, roomId: this.options.roomId, senderKind: "human", sig: null, ...fields };
  }

  /** Keeps the room's preview and time current for the room list. */
  bumpRoom(preview: string, ts: number): void {
    if (this.storage) quietly(this.bumpRoomWith(this.storage, preview, ts));
  }

  private async bumpRoomWith(storage: Storage, preview: string, ts: number): Promise<void> {
    await storage.bumpRoomActivity(this.options.roomId, preview.slice(0, PREVIEW_MAX_UNITS), ts, 0, false);
    notifyRoomsChanged();
  }

  // ---- incoming ----

  /** Turns one incoming text frame into a change of the conversation; never throws. */
  handleIncoming(text: string): void {
    const parse = frameParser(text);
    // Each relay message is recognised by its own kind, so only that recogniser runs: agent
    // output, nearly every frame of a busy room, is not searched for every other kind.
    const kind = mayBeObject(text) ? parse()?.kind : undefined;
    switch (kind) {
      case "presence": {
        const presence = parsePresence(text, parse);
        if (presence) return this.onPresence(presence.joined, presence.conn_id, presence.device_id);
        break;
      }
      case "approval-request": {
        const approval = parseApprovalRequest(text, parse);
        if (approval) {
          if (approval.caller_user_id === this.options.deviceId) {
            this.ownInvocations.add(approval.invocation_id);
            this.claimOwnMention(approval.adapter_id);
          }
          return this.append({
            id: `appr_${approval.invocation_id}`,
            device: approval.adapter_id,
            text: approval.prompt,
            receivedAt: Date.now(),
            approvalRequest: approval,
          });
        }
        break;
      }
      case "system": {
        const notice = parseSystemNotice(text, parse);
        if (notice !== null) {
          const now = Date.now();
          return this.append({ id: `sys_${now.toString(36)}`, device: "system", text: notice, receivedAt: now, isSystem: true });
        }
        break;
      }
      case "terminal-resize-ack": {
        const ack = parseResizeAck(text, parse);
        if (ack) {
          const at = this.invocationIndex.get(ack.invocation_id);
          if (at !== undefined) this.replaceAt(at, { resizeAck: { cols: ack.cols, rows: ack.rows } });
          return;
        }
        break;
      }
      case "invocation-list": {
        const active = parseInvocationList(text, parse);
        if (active) return this.markStale(active);
        break;
      }
      case "agent-output":
      case "agent-output-eof": {
        const output = parseAgentOutput(text, parse);
        if (output?.type === "chunk") {
          return this.appendOutput(output.adapter_id, output.invocation_id, decodeAgentChunk(output.invocation_id, output.bytes));
        }
        if (output) {
          releaseAgentDecoder(output.invocation_id);
          this.alertAgentEnd(output.adapter_id);
          return this.endInvocation(output.adapter_id, output.invocation_id, output.reason, true);
        }
        break;
      }
      case "chat-attachment": {
        const attachment = parseChatAttachment(text, parse);
        if (attachment) return this.receiveAttachment(text, attachment);
        break;
      }
      default:
        if (isEchoedClientMessage(text, parse)) return;
    }

    const legacy = parseLegacyOutputLine(text);
    if (legacy) {
      if (!legacy.isEnd) return this.appendOutput(legacy.adapterId, legacy.invocationId, legacy.output);
      this.alertAgentEnd(legacy.adapterId);
      return this.endInvocation(legacy.adapterId, legacy.invocationId, undefined, false);
    }

    this.receiveText(text);
  }

  private onPresence(joined: boolean, connId: number, deviceId: string): void {
    if (deviceId === this.options.deviceId) return;
    const peers = this.snapshot.peers;
    if (joined) {
      if (peers.some((p) => p.conn_id === connId)) return;
      this.commit({ ...this.flushed(), peers: [...peers, { conn_id: connId, device_id: deviceId }] });
    } else {
      const rest = peers.filter((p) => p.conn_id !== connId);
      if (rest.length !== peers.length) this.commit({ ...this.flushed(), peers: rest });
    }
  }

  private markStale(active: Set<string>): void {
    const base = this.flushed();
    let changed = false;
    const messages = base.messages.map((m) => {
      if (m.invocationId === undefined || m.isComplete || m.stale || active.has(m.invocationId)) return m;
      changed = true;
      return { ...m, stale: true };
    });
    if (changed) this.commit({ ...base, messages });
  }

  private appendOutput(adapterId: string, invocationId: string, text: string): void {
    const at = this.invocationIndex.get(invocationId);
    if (at === undefined) {
      const startedHere = this.ownInvocations.delete(invocationId) || this.claimOwnMention(adapterId);
      this.append({
        id: `agent_${invocationId}`,
        device: adapterId,
        text,
        receivedAt: Date.now(),
        isAgent: true,
        invocationId,
        isComplete: false,
        ...(startedHere ? { startedHere } : {}),
      });
      this.emitOutput(invocationId, text);
      return;
    }
    if (text === "") return;
    this.pendingOutput.set(invocationId, this.agentOutputText(invocationId) + text);
    this.emitOutput(invocationId, text);
    this.publishTimer ??= setTimeout(() => {
      this.publishTimer = null;
      if (this.pendingOutput.size > 0) this.commit(this.flushed());
    }, OUTPUT_PUBLISH_INTERVAL_MS);
  }

  /** Takes the oldest recent mention of the adapter by this window, if there is one. */
  private claimOwnMention(adapterId: string): boolean {
    const now = Date.now();
    this.ownMentions = this.ownMentions.filter((m) => now - m.at <= OWN_MENTION_WINDOW_MS);
    const at = this.ownMentions.findIndex((m) => m.adapter === adapterId);
    if (at < 0) return false;
    this.ownMentions.splice(at, 1);
    return true;
  }

  private emitOutput(invocationId: string, text: string): void {
    if (text === "") return;
    const set = this.outputListeners.get(invocationId);
    if (!set) return;
    for (const listener of [...set]) listener(text);
  }

  private endInvocation(adapterId: string, invocationId: string, reason: string | undefined, clearsStale: boolean): void {
    const at = this.invocationIndex.get(invocationId);
    if (at === undefined) {
      this.append({
        id: `agent_${invocationId}`,
        device: adapterId,
        text: "",
        receivedAt: Date.now(),
        isAgent: true,
        invocationId,
        isComplete: true,
        ...(reason !== undefined ? { eofReason: reason } : {}),
      });
      return;
    }
    this.replaceAt(at, {
      isComplete: true,
      ...(reason !== undefined ? { eofReason: reason } : {}),
      ...(clearsStale ? { stale: false } : {}),
    });
  }

  private alertAgentEnd(adapterId: string): void {
    const roomId = this.options.roomId;
    quietly(maybeNotify({ roomId, title: `@${adapterId} 完成`, body: `# ${roomId}`, mentionedMe: true }));
  }

  private mentionsMe(text: string): boolean {
    const user = this.user;
    return user ? textMentions(text, user.username, user.display_name, user.id) : false;
  }

  private receiveAttachment(text: string, attachment: ChatAttachment): void {
    const now = Date.now();
    const id = makeBlockId("remote_", now);
    const roomId = this.options.roomId;
    const summary = attachmentSummary(attachment);
    if (this.storage) {
      quietly(this.storage.appendEvent(this.event({ blockId: id, ts: now, senderId: "peer", type: "attachment", body: { content: text, attachment } })));
    }
    this.bumpRoom(summary, now);
    quietly(maybeNotify({ roomId, title: `# ${roomId}`, body: summary, mentionedMe: this.mentionsMe(text) }));
    this.append({ id, device: "peer", text: attachment.caption ?? "", receivedAt: now, attachment });
  }

  private receiveText(text: string): void {
    const now = Date.now();
    const id = makeBlockId("remote_", now);
    const roomId = this.options.roomId;
    if (this.storage) {
      quietly(this.storage.appendEvent(this.event({ blockId: id, ts: now, senderId: "peer", type: "text", body: { content: text, mentions: [] } })));
    }
    this.bumpRoom(text, now);
    quietly(maybeNotify({ roomId, title: `# ${roomId}`, body: alertBody(text), mentionedMe: this.mentionsMe(text) }));
    this.append({ id, device: "peer", text, receivedAt: now });
  }

  // ---- list updates ----

  /** The snapshot with every lagging invocation text written into its entry. */
  private flushed(): RoomSnapshot {
    if (this.pendingOutput.size === 0) return this.snapshot;
    const messages = [...this.snapshot.messages];
    for (const [invocationId, text] of this.pendingOutput) {
      const at = this.invocationIndex.get(invocationId)!;
      messages[at] = { ...messages[at]!, text };
    }
    this.pendingOutput.clear();
    return { ...this.snapshot, messages };
  }

  private append(entry: ChatMessage): void {
    const base = this.flushed();
    if (entry.invocationId !== undefined) this.invocationIndex.set(entry.invocationId, base.messages.length);
    this.commit({ ...base, messages: [...base.messages, entry] });
  }

  private replaceAt(at: number, change: Partial<ChatMessage>): void {
    const base = this.flushed();
    const messages = [...base.messages];
    messages[at] = { ...messages[at]!, ...change };
    this.commit({ ...base, messages });
  }

  private commit(next: RoomSnapshot): void {
    this.snapshot = next;
    for (const listener of [...this.listeners]) listener();
  }
}
