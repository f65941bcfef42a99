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
  parseApprovalDecision,
  parseSystemNotice,
  RELAY_MAX_FRAME_BYTES,
} from "./relayMessages";
import { OWN_MATCH_WINDOW_MS, RelayCursor, type AlertChoice } from "./catchUp";
import { isRelayOnlyKind, parseRelayFrame, type EnvelopeMeta, type RelayHello } from "./relayEnvelope";
import { appendKept, approvalEvent, keepOutput, runBlockId, runEvent } from "./runArchive";
import { storedToChat } from "./storedToChat";
import type { AgentOutputListener, ChatAttachment, ChatMessage, Peer, RoomAuth, RoomUser, WsStatus } from "./types";
import { ENVELOPE_SUBPROTOCOL, WsClient } from "./wsClient";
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
/**
 * How often a running agent's stored record and the room's relay number are brought up to
 * date while only unstored frames (agent output) arrive.
 */
export const PERSIST_INTERVAL_MS = 2000;
/** How far apart a window's own stored send and the relay's copy of it may be. */
const OWN_COPY_WINDOW_MS = 60_000;
/** Latest events of the room searched for such a copy. */
const OWN_COPY_LOOKBACK = 50;
/** Shown where the room's retention dropped frames this device never received. */
export const MISSING_HISTORY_TEXT = "更早的部分消息已超出保留期限，无法显示";

/** The alert for messages of a caught-up backlog that did not alert one by one. */
export function backlogSummaryText(count: number): string {
  return `你不在时有 ${count} 条新消息`;
}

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
  /** Sends made while the session is still opening its store: the composer takes text at once,
   *  so they go out as soon as the session can keep them, in order. */
  private early: Array<() => void> = [];
  private openCount = 0;
  /** Index in `messages` of each invocation's entry; entries are only appended during a session. */
  private readonly invocationIndex = new Map<string, number>();
  /** Kept output text of invocations whose entry text lags behind. */
  private readonly pendingOutput = new Map<string, string>();
  /** Line feeds in each invocation's kept output, once it has grown here. */
  private readonly outputLines = new Map<string, number>();
  /**
   * Finished runs whose output is held by the store alone (their entry text is empty), by
   * invocation, with their stored id: a room of a day's runs would otherwise hold all their
   * output in memory while only the few terminals on screen draw any.
   */
  private readonly archivedRuns = new Map<string, string>();
  private publishTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly outputListeners = new Map<string, Set<AgentOutputListener>>();
  /** Adapters this window mentioned lately, oldest first: a new invocation of one counts as started here. */
  private ownMentions: { adapter: string; at: number }[] = [];
  /** Invocations whose approval request named this window's device as the caller. */
  private readonly ownInvocations = new Set<string>();
  /** Where the room's relay numbering stands; made when the session has read the store. */
  private cursor: RelayCursor | null = null;
  /** Invocations and approval requests whose stored record lags behind their entry. */
  private readonly dirtyRuns = new Set<string>();
  private readonly dirtyApprovals = new Set<string>();
  private persistTimer: ReturnType<typeof setTimeout> | null = null;
  /** The room preview a backlog left, written once the backlog is through instead of per message. */
  private backlogPreview: { text: string; ts: number } | null = null;
  /** Own messages kept until the relay has them; absent when the store could not be opened. */
  private outbox: SessionOutbox | null = null;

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
    const archived = this.archivedRuns.get(invocationId);
    if (archived !== undefined) this.replayArchived(archived, set, listener);
    else {
      const sofar = this.agentOutputText(invocationId);
      if (sofar !== "") listener(sofar);
    }
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.outputListeners.get(invocationId) === set) this.outputListeners.delete(invocationId);
    };
  };

  /** Gives a listener a finished run's output from the store, unless it has left by then. */
  private replayArchived(blockId: string, listeners: Set<AgentOutputListener>, listener: AgentOutputListener): void {
    const storage = this.storage;
    if (!storage) return;
    const generation = this.generation;
    storage.getEvent(blockId).then(
      (event) => {
        if (generation !== this.generation || !listeners.has(listener) || !event) return;
        const content = (event.body as { content?: unknown }).content;
        if (typeof content === "string" && content !== "") listener(content);
      },
      () => {},
    );
  }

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
      const [events, heldSeq] = await Promise.all([storage.listEvents(roomId, { withoutFinishedRunOutput: true }), storage.getRoomSeq(roomId)]);
      if (!alive()) return;
      this.storage = storage;
      const cursor = new RelayCursor(heldSeq, heldSeq === undefined && events.length === 0);
      this.cursor = cursor;
      const outbox = new SessionOutbox({
        storage,
        roomId,
        deviceId,
        send: (frame, handedBefore) => {
          if (!this.client?.sendIfOpen(frame)) return false;
          // Its copy in a later replay is then known as already shown; a message handed again
          // (its first hand never reached the relay) is remembered once.
          if (!handedBefore) this.cursor?.sent(frame, Date.now());
          return true;
        },
        onMark: (blockId, mark) => {
          if (alive()) this.markDelivery(blockId, mark);
        },
      });
      const outboxState = await outbox.load();
      if (!alive()) return;
      this.outbox = outbox;

      const startedAt = Date.now();
      let maxSeq = 0;
      let maxServerSeq = 0;
      const history: ChatMessage[] = [];
      for (const event of events) {
        maxSeq = Math.max(maxSeq, event.seq);
        maxServerSeq = Math.max(maxServerSeq, event.serverSeq ?? 0);
        const stored = storedToChat(event, deviceId);
        if (!stored) continue;
        const mark = outboxState.marks.get(event.blockId);
        let entry = mark ? { ...stored, delivery: mark } : stored;
        if (entry.invocationId !== undefined) {
          this.invocationIndex.set(entry.invocationId, history.length);
          if (entry.isComplete) {
            this.archivedRuns.set(entry.invocationId, event.blockId);
            entry = { ...entry, text: "" };
          }
        }
        // Own sends of the last day may come back in a replay: they are known by their text.
        // Those the outbox has yet to hand are remembered when it hands them.
        const recentOwn = entry.fromSelf && event.serverSeq === null && event.ts >= startedAt - OWN_MATCH_WINDOW_MS;
        const unhanded = outboxState.unhanded.has(event.blockId);
        if (recentOwn && !unhanded && typeof event.body.content === "string") cursor.sent(event.body.content, event.ts);
        history.push(entry);
      }
      const restoredRunning = history.some((m) => m.invocationId !== undefined && !m.isComplete && !m.stale);
      quietly(storage.setReadCursor(roomId, maxSeq).then(notifyRoomsChanged));
      this.commit({ ...this.snapshot, messages: history });

      const client = new WsClient({
        url: inferRelayUrl().wsUrl,
        room: roomId,
        device: deviceId,
        // Rooms last held before relay numbers were kept here fall back to their stored events'
        // numbers. Handed messages still waiting to be found in a replay may need it earlier.
        since: () => lowest(cursor.since() ?? (maxServerSeq > 0 ? maxServerSeq : undefined), outbox.replayFrom()),
        getSessionToken: () => this.auth?.getSessionToken(),
        onMessage: (text) => {
          if (alive()) this.receiveFrame(text, client.protocol() === ENVELOPE_SUBPROTOCOL);
        },
        onStatus: (status) => {
          if (!alive()) return;
          if (status === "open") outbox.opened(client.protocol() === ENVELOPE_SUBPROTOCOL);
          else if (status === "refused") outbox.refused();
          else outbox.closed();
          // Presence belongs to one connection: the next one's presence frames list the room anew.
          this.commit({ ...this.flushed(), status, ...(status === "open" ? {} : { peers: [] }) });
          if (status !== "open") return;
          this.openCount += 1;
          // A reconnection, or runs restored from the store as running: ask which invocations
          // still run, ahead of the queued texts.
          if (this.openCount >= 2 || restoredRunning) client.send(invocationListQueryMessage());
        },
      });
      this.client = client;
      const early = this.early;
      this.early = [];
      for (const sendNow of early) sendNow();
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
    this.early = [];
    // What the session showed is kept for the next visit; the flushed snapshot holds the latest output.
    this.snapshot = this.flushed();
    this.persist();
    if (this.backlogPreview) this.bumpRoom(this.backlogPreview.text, this.backlogPreview.ts);
    this.backlogPreview = null;
    if (this.persistTimer !== null) clearTimeout(this.persistTimer);
    this.persistTimer = null;
    this.storage = null;
    this.cursor = null;
    this.outbox = null;
    if (this.publishTimer !== null) clearTimeout(this.publishTimer);
    this.publishTimer = null;
    this.pendingOutput.clear();
    this.outputLines.clear();
    this.archivedRuns.clear();
    this.invocationIndex.clear();
  }

  // ---- sending ----

  send = (text: string): void => {
    const trimmed = text.trim();
    if (trimmed === "") return;
    if (!this.client) {
      this.early.push(() => this.send(trimmed));
      return;
    }
    const now = Date.now();
    const id = makeBlockId("local_", now);
    this.store({ blockId: id, ts: now, senderId: this.options.deviceId, type: "text", body: { content: trimmed, mentions: [] } }, trimmed);
    this.append({ id, device: this.options.deviceId, text: trimmed, receivedAt: now, fromSelf: true, ...(this.outbox ? { delivery: "pending" as const } : {}) });
    for (const match of trimmed.matchAll(MENTION)) this.ownMentions.push({ adapter: match[1]!, at: now });
    this.deliver(id, trimmed, now);
  };

  /** Through the kept outbox; straight to the connection when the store could not be opened. */
  private deliver(blockId: string, frame: string, now: number): void {
    if (this.outbox) return this.outbox.queue(blockId, frame, now);
    this.cursor?.sent(frame, now);
    this.client?.send(frame);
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

  /** False, with nothing shown or stored, when the attachment cannot go out in one relay frame. */
  sendAttachment = (attachment: ChatAttachment): boolean => {
    const wire = chatAttachmentMessage(attachment);
    if (frameBytes(wire) > RELAY_MAX_FRAME_BYTES) {
      console.warn("[useRoom] attachment too big for one relay frame", attachment.name);
      return false;
    }
    if (!this.client) {
      this.early.push(() => this.sendAttachment(attachment));
      return true;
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
    if (!this.client) return;
    const decision = parseApprovalDecision(text);
    if (decision) this.recordDecision(decision.invocation_id, decision.decision);
    this.client.send(text);
  };

  /** Writes an own message, then refreshes the room's preview once it is stored. */
  private store(fields: Pick<StoredEvent, "blockId" | "ts" | "senderId" | "type" | "body">, preview: string): void {
    const storage = this.storage;
    if (!storage) return;
    quietly(storage.appendEvent(this.event(fields)).then(() => this.bumpRoomWith(storage, preview, fields.ts)));
  }

  private event(fields: Pick<StoredEvent, "blockId" | "ts" | "senderId" | "type" | "body">): StoredEvent {
    return { seq: 0, serverSeq: null, roomId: this.options.roomId, senderKind: "human", sig: null, ...fields };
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

  /**
   * One frame from the relay. On an envelope connection numbered frames come wrapped with
   * their number, time and sender; elsewhere the relay's own kinds are not expected and dropped.
   */
  private receiveFrame(text: string, envelope: boolean): void {
    const relay = envelope ? parseRelayFrame(text) : null;
    if (relay?.kind === "hello") return this.onHello(relay.hello);
    if (relay?.kind === "envelope") return this.onEnvelope(relay.envelope.frame, relay.envelope);
    if (!envelope && isRelayOnlyKind(text)) return;
    this.handleIncoming(text);
  }

  private onHello(hello: RelayHello): void {
    const cursor = this.cursor;
    if (!cursor) return;
    const gap = cursor.onHello(hello);
    this.outbox?.hello(hello);
    if (gap) {
      // Kept with the history, so the gap shows on every later visit too.
      const [from, to] = gap;
      const now = Date.now();
      const id = `gap_${from}_${to}_${this.options.roomId}`;
      const content = JSON.stringify({ kind: "system", text: MISSING_HISTORY_TEXT });
      if (this.storage) quietly(this.storage.appendEvent(this.event({ blockId: id, ts: now, senderId: "system", type: "text", body: { content, mentions: [] } })));
      this.append({ id, device: "system", text: MISSING_HISTORY_TEXT, receivedAt: now, isSystem: true });
    }
    this.persistSoon();
  }

  private onEnvelope(frame: string, meta: EnvelopeMeta): void {
    const cursor = this.cursor;
    if (!cursor) return;
    // The outbox looks for its handed messages among every frame, those already held included:
    // it may have asked for a replay from before the number held.
    this.outbox?.envelope({ ...meta, frame });
    if (!cursor.isNew(meta)) return;
    // A replay brings this device's earlier frames too; those this window sent it shows already.
    const ownCopy = meta.deviceId === this.options.deviceId && cursor.isBacklog(meta) && cursor.takeOwnCopy(frame, meta);
    cursor.handled(meta);
    if (!ownCopy) this.handleIncoming(frame, meta);
    if (this.backlogPreview && cursor.backlogThrough(meta)) {
      this.bumpRoom(this.backlogPreview.text, this.backlogPreview.ts);
      this.backlogPreview = null;
    }
    const summary = cursor.backlogSummary(meta);
    if (summary) {
      const roomId = this.options.roomId;
      quietly(maybeNotify({ roomId, title: `# ${roomId}`, body: backlogSummaryText(summary.count), mentionedMe: summary.mentionsMe }));
    }
    this.persistSoon();
  }

  /**
   * Turns one frame into a change of the conversation; never throws. `meta` names the
   * frame's number, time and sender when the relay gave them.
   */
  handleIncoming(text: string, meta?: EnvelopeMeta): void {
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
          this.append({
            id: `appr_${approval.invocation_id}`,
            device: approval.adapter_id,
            text: approval.prompt,
            receivedAt: meta?.ts ?? Date.now(),
            approvalRequest: approval,
          });
          this.dirtyApprovals.add(approval.invocation_id);
          return this.persistSoon(true);
        }
        break;
      }
      case "system": {
        const notice = parseSystemNotice(text, parse);
        if (notice !== null) {
          const now = meta?.ts ?? Date.now();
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
          return this.appendOutput(output.adapter_id, output.invocation_id, decodeAgentChunk(output.invocation_id, output.bytes), meta);
        }
        if (output) {
          releaseAgentDecoder(output.invocation_id);
          this.alertAgentEnd(output.adapter_id, meta);
          return this.endInvocation(output.adapter_id, output.invocation_id, output.reason, true, meta);
        }
        break;
      }
      case "chat-attachment": {
        const attachment = parseChatAttachment(text, parse);
        if (attachment) return this.receiveAttachment(text, attachment, meta);
        break;
      }
      case "approval-response": {
        // Only a sender the relay proved to be the caller can have answered.
        const decision = meta ? parseApprovalDecision(text) : null;
        if (decision) this.recordDecision(decision.invocation_id, decision.decision, meta!.deviceId);
        if (isEchoedClientMessage(text, parse)) return;
        break;
      }
      default:
        if (isEchoedClientMessage(text, parse)) return;
    }

    const legacy = parseLegacyOutputLine(text);
    if (legacy) {
      if (!legacy.isEnd) return this.appendOutput(legacy.adapterId, legacy.invocationId, legacy.output, meta);
      this.alertAgentEnd(legacy.adapterId, meta);
      return this.endInvocation(legacy.adapterId, legacy.invocationId, undefined, false, meta);
    }

    this.receiveText(text, meta);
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
      this.dirtyRuns.add(m.invocationId);
      return { ...m, stale: true };
    });
    if (changed) {
      this.commit({ ...base, messages });
      this.persistSoon();
    }
  }

  private appendOutput(adapterId: string, invocationId: string, text: string, meta?: EnvelopeMeta): void {
    const at = this.invocationIndex.get(invocationId);
    this.dirtyRuns.add(invocationId);
    this.persistSoon();
    if (at === undefined) {
      // A replayed run was started long ago, not by a mention just made here.
      const startedHere = (!meta || !this.cursor?.isBacklog(meta)) && (this.ownInvocations.delete(invocationId) || this.claimOwnMention(adapterId));
      const kept = keepOutput(text);
      this.outputLines.set(invocationId, kept.lines);
      this.append({
        id: `agent_${invocationId}`,
        device: adapterId,
        text: kept.text,
        receivedAt: meta?.ts ?? Date.now(),
        isAgent: true,
        invocationId,
        isComplete: false,
        ...(startedHere ? { startedHere } : {}),
      });
      // Stored at once: its place in the room's history is where it began.
      this.persistSoon(true);
      this.emitOutput(invocationId, text);
      return;
    }
    if (text === "") return;
    // Output after the end of a run held by the store reaches the terminals that are drawn;
    // the stored record keeps what the run had when it ended.
    if (this.archivedRuns.has(invocationId)) return this.emitOutput(invocationId, text);
    // Only the recent output is kept, as the store keeps it; the widget shows no more anyway.
    const sofar = this.agentOutputText(invocationId);
    const lines = this.outputLines.get(invocationId);
    const kept = appendKept(lines === undefined ? keepOutput(sofar) : { text: sofar, lines }, text);
    this.outputLines.set(invocationId, kept.lines);
    this.pendingOutput.set(invocationId, kept.text);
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

  private endInvocation(adapterId: string, invocationId: string, reason: string | undefined, clearsStale: boolean, meta?: EnvelopeMeta): void {
    const at = this.invocationIndex.get(invocationId);
    this.dirtyRuns.add(invocationId);
    if (at === undefined) {
      this.append({
        id: `agent_${invocationId}`,
        device: adapterId,
        text: "",
        receivedAt: meta?.ts ?? Date.now(),
        isAgent: true,
        invocationId,
        isComplete: true,
        ...(reason !== undefined ? { eofReason: reason } : {}),
      });
    } else {
      this.replaceAt(at, {
        isComplete: true,
        ...(reason !== undefined ? { eofReason: reason } : {}),
        ...(clearsStale ? { stale: false } : {}),
      });
    }
    this.persistSoon(true);
  }

  private alertAgentEnd(adapterId: string, meta?: EnvelopeMeta): void {
    const roomId = this.options.roomId;
    if (this.alertChoice(meta, true, false) !== "alert") return;
    quietly(maybeNotify({ roomId, title: `@${adapterId} 完成`, body: `# ${roomId}`, mentionedMe: true }));
  }

  /** Whether a frame alerts by itself, given who sent it and whether it is old backlog. */
  private alertChoice(meta: EnvelopeMeta | undefined, mentionsMe: boolean, summarised: boolean): AlertChoice {
    if (!meta || !this.cursor) return "alert";
    // What this person said in another window is nothing new to them.
    if (meta.deviceId === this.options.deviceId) return "none";
    return this.cursor.alertChoice(meta, Date.now(), mentionsMe, summarised);
  }

  /** Records how the caller answered an approval request, so the card keeps it. */
  private recordDecision(invocationId: string, decision: "approve" | "deny", sender?: string): void {
    const base = this.flushed();
    let changed = false;
    const messages = base.messages.map((m) => {
      const request = m.approvalRequest;
      if (!request || request.invocation_id !== invocationId || m.approvalDecision !== undefined) return m;
      // Only an account id is proven by the relay: an anonymous id can be claimed by anyone.
      if (sender !== undefined && (sender !== request.caller_user_id || !sender.startsWith("usr_"))) return m;
      changed = true;
      return { ...m, approvalDecision: decision };
    });
    if (!changed) return;
    this.commit({ ...base, messages });
    this.dirtyApprovals.add(invocationId);
    this.persistSoon(true);
  }

  // ---- keeping what was shown ----

  /** Stores lagging runs and approvals and the room's relay number: now, or within PERSIST_INTERVAL_MS. */
  private persistSoon(now = false): void {
    if (now) return this.persist();
    this.persistTimer ??= setTimeout(() => {
      this.persistTimer = null;
      this.persist();
    }, PERSIST_INTERVAL_MS);
  }

  private persist(): void {
    if (this.persistTimer !== null) clearTimeout(this.persistTimer);
    this.persistTimer = null;
    const storage = this.storage;
    if (!storage) return;
    const roomId = this.options.roomId;
    const messages = this.snapshot.messages;
    const generation = this.generation;
    for (const invocationId of this.dirtyRuns) {
      const at = this.invocationIndex.get(invocationId);
      const entry = at === undefined ? undefined : messages[at];
      // A run held by the store alone has its record already; its empty entry text must not replace it.
      if (!entry || this.archivedRuns.has(invocationId)) continue;
      const write = storage.putEvent(runEvent(roomId, { ...entry, text: this.agentOutputText(invocationId) }));
      quietly(write);
      // Once a finished run is stored, its output is read from there when a terminal needs it.
      if (entry.isComplete) quietly(write.then(() => generation === this.generation && this.archive(invocationId)));
    }
    this.dirtyRuns.clear();
    for (const invocationId of this.dirtyApprovals) {
      for (const entry of messages) {
        if (entry.approvalRequest?.invocation_id === invocationId) {
          quietly(storage.putEvent(approvalEvent(roomId, { ...entry, approvalRequest: entry.approvalRequest })));
        }
      }
    }
    this.dirtyApprovals.clear();
    // Started after the writes above, so the number never covers frames whose record is not stored.
    const seq = this.cursor?.highestHeld();
    if (seq !== undefined) quietly(storage.raiseRoomSeq(roomId, seq));
  }

  /** Leaves a stored, finished run's output to the store. */
  private archive(invocationId: string): void {
    const at = this.invocationIndex.get(invocationId);
    const entry = at === undefined ? undefined : this.snapshot.messages[at];
    if (at === undefined || !entry?.isComplete || this.dirtyRuns.has(invocationId) || this.archivedRuns.has(invocationId)) return;
    this.archivedRuns.set(invocationId, runBlockId(this.options.roomId, invocationId));
    this.outputLines.delete(invocationId);
    this.replaceAt(at, { text: "" });
  }

  private mentionsMe(text: string): boolean {
    const user = this.user;
    return user ? textMentions(text, user.username, user.display_name, user.id) : false;
  }

  /** Keeps the room's preview current; a long backlog writes it once, when it is through. */
  private bumpReceived(preview: string, meta: EnvelopeMeta | undefined, ts: number): void {
    if (meta && this.cursor?.isBacklog(meta) && !this.cursor.backlogThrough(meta)) {
      this.backlogPreview = { text: preview, ts };
      return;
    }
    // A newer preview replaces whatever the backlog left.
    this.backlogPreview = null;
    this.bumpRoom(preview, ts);
  }

  /**
   * Id, time and sender of a received chat message: those the relay gave it, else made here.
   * A numbered message's id comes from its number, so a second copy is never stored twice.
   */
  private received(meta: EnvelopeMeta | undefined): { id: string; ts: number; sender: string; serverSeq: number | null; fromSelf: boolean } {
    if (!meta) {
      const now = Date.now();
      return { id: makeBlockId("remote_", now), ts: now, sender: "peer", serverSeq: null, fromSelf: false };
    }
    return {
      id: `srv_${meta.seq}_${this.options.roomId}`,
      ts: meta.ts,
      sender: meta.deviceId,
      serverSeq: meta.seq,
      fromSelf: meta.deviceId === this.options.deviceId,
    };
  }

  /**
   * Stores a received message; a numbered one raises the number held after it. A message of
   * this account's other window is not stored when that window, in this same browser, already
   * stored its own copy (same text, sent within OWN_COPY_WINDOW_MS before the relay took it).
   */
  private storeReceived(event: StoredEvent, fromSelf: boolean): void {
    const storage = this.storage;
    if (!storage) return;
    if (!fromSelf) {
      quietly(storage.appendEvent(event));
      if (event.serverSeq !== null) this.persistSoon(true);
      return;
    }
    const isCopy = (e: StoredEvent) =>
      e.senderId === event.senderId &&
      e.serverSeq === null &&
      e.body.content === event.body.content &&
      e.ts <= event.ts + OWN_COPY_WINDOW_MS &&
      event.ts - e.ts <= OWN_COPY_WINDOW_MS;
    quietly(
      storage
        .listEvents(this.options.roomId, { descending: true, limit: OWN_COPY_LOOKBACK, withoutFinishedRunOutput: true })
        .then((recent) => (recent.some(isCopy) ? undefined : storage.appendEvent(event)))
        .then(() => this.persistSoon(true)),
    );
  }

  private receiveAttachment(text: string, attachment: ChatAttachment, meta?: EnvelopeMeta): void {
    const { id, ts, sender, serverSeq, fromSelf } = this.received(meta);
    const roomId = this.options.roomId;
    const summary = attachmentSummary(attachment);
    this.storeReceived({ ...this.event({ blockId: id, ts, senderId: sender, type: "attachment", body: { content: text, attachment } }), serverSeq }, fromSelf);
    this.bumpReceived(summary, meta, ts);
    const mentionedMe = this.mentionsMe(text);
    if (this.alertChoice(meta, mentionedMe, true) === "alert") quietly(maybeNotify({ roomId, title: `# ${roomId}`, body: summary, mentionedMe }));
    this.append({ id, device: sender, text: attachment.caption ?? "", receivedAt: ts, attachment, ...(fromSelf ? { fromSelf } : {}) });
  }

  private receiveText(text: string, meta?: EnvelopeMeta): void {
    const { id, ts, sender, serverSeq, fromSelf } = this.received(meta);
    const roomId = this.options.roomId;
    this.storeReceived({ ...this.event({ blockId: id, ts, senderId: sender, type: "text", body: { content: text, mentions: [] } }), serverSeq }, fromSelf);
    this.bumpReceived(text, meta, ts);
    const mentionedMe = this.mentionsMe(text);
    if (this.alertChoice(meta, mentionedMe, true) === "alert") {
      quietly(maybeNotify({ roomId, title: `# ${roomId}`, body: alertBody(text), mentionedMe }));
    }
    this.append({ id, device: sender, text, receivedAt: ts, ...(fromSelf ? { fromSelf } : {}) });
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

/** The lower of two optional numbers; either when the other is absent. */
function lowest(a: number | undefined, b: number | undefined): number | undefined {
  if (a === undefined) return b;
  return b === undefined ? a : Math.min(a, b);
}
