// The engine behind an open room: its lifecycle (history load, the relay connection, the
// outbox), the dispatch of incoming frames, and the send operations. Runs, keeping, alerts
// and the view's snapshot each have a module of their own; the React hook only subscribes.
import { getStorage } from "../storage";
import type { Storage } from "../storage/types";
import { makeBlockId } from "./ids";
import { inferRelayUrl } from "./relayUrl";
import {
  chatAttachmentMessage,
  frameBytes,
  frameParser,
  invocationListQueryMessage,
  isEchoedClientMessage,
  objectStart,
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
import { RelayCursor } from "./catchUp";
import { OwnFrames } from "./ownFrames";
import { isRelayOnlyKind, parseRelayFrame, type EnvelopeMeta, type RelayHello } from "./relayEnvelope";
import { RoomAlerts } from "./roomAlerts";
import { quietly, RoomKeeper } from "./roomKeeper";
import { EMPTY_SNAPSHOT, RoomView, type RoomSnapshot } from "./roomView";
import { RunTracker } from "./runTracker";
import { storedToChat } from "./storedToChat";
import type { AgentOutputListener, ChatAttachment, ChatMessage, RoomAuth, RoomUser } from "./types";
import { ENVELOPE_SUBPROTOCOL, WsClient } from "./wsClient";
import { SessionOutbox, type DeliveryMark } from "../outbox/sessionOutbox";

export type { RoomSnapshot } from "./roomView";

/** Shown where the room's retention dropped frames this device never received. */
export const MISSING_HISTORY_TEXT = "更早的部分消息已超出保留期限，无法显示";

export interface RoomSessionOptions {
  roomId: string;
  deviceId: string;
  /** The store to use; the client's shared store when absent. */
  openStorage?: () => Promise<Storage>;
}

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

export class RoomSession {
  private readonly view: RoomView;
  private readonly runs: RunTracker;
  private readonly keeper: RoomKeeper;
  private readonly alerts: RoomAlerts;
  private client: WsClient | null = null;
  private auth: RoomAuth | undefined;
  /** Incremented by every start and end: a start is alive while it holds the current value. */
  private generation = 0;
  /** Sends made while the session is still opening its store: the composer takes text at once,
   *  so they go out as soon as the session can keep them, in order. */
  private early: Array<() => void> = [];
  private openCount = 0;
  /** Where the room's relay numbering stands; made when the session has read the store. */
  private cursor: RelayCursor | null = null;
  /** Own messages kept until the relay has them; absent when the store could not be opened. */
  private outbox: SessionOutbox | null = null;
  /** The frames this window sent; made with the cursor. */
  private own: OwnFrames | null = null;

  constructor(private readonly options: RoomSessionOptions) {
    const { roomId, deviceId } = options;
    const cursor = () => this.cursor;
    this.view = new RoomView(() => this.runs.takeLagging());
    this.keeper = new RoomKeeper({ roomId, cursor, takeDirty: () => this.runs.takeDirty() });
    this.runs = new RunTracker({
      roomId,
      deviceId,
      view: this.view,
      storage: () => this.keeper.held(),
      isBacklog: (meta) => this.cursor?.isBacklog(meta) ?? false,
      changed: (now) => this.keeper.persistSoon(now),
    });
    this.alerts = new RoomAlerts({ roomId, deviceId, cursor });
  }

  // ---- store for the view ----

  subscribe = (listener: () => void): (() => void) => this.view.subscribe(listener);

  getSnapshot = (): RoomSnapshot => this.view.getSnapshot();

  /**
   * Streams an invocation's output: the listener is called at once with everything decoded
   * so far (when there is any), then with each newly decoded piece.
   */
  subscribeAgentOutput = (invocationId: string, listener: AgentOutputListener): (() => void) => this.runs.subscribe(invocationId, listener);

  // ---- lifecycle ----

  /**
   * Starts (or restarts) the session. `user` serves mention detection; `auth` supplies the
   * session token that an account device id must show the relay.
   */
  async start(user: RoomUser | null = null, auth?: RoomAuth): Promise<void> {
    this.stopCurrent();
    const generation = ++this.generation;
    const alive = () => generation === this.generation;
    this.alerts.user = user;
    this.auth = auth;
    this.openCount = 0;
    this.view.commit(EMPTY_SNAPSHOT);
    const { roomId, deviceId } = this.options;
    try {
      const storage = await (this.options.openStorage ?? getStorage)();
      const [events, heldSeq] = await Promise.all([storage.listEvents(roomId, { withoutFinishedRunOutput: true }), storage.getRoomSeq(roomId)]);
      if (!alive()) return;
      this.keeper.open(storage);
      const cursor = new RelayCursor(heldSeq, heldSeq === undefined && events.length === 0);
      this.cursor = cursor;
      const own = new OwnFrames(deviceId);
      this.own = own;
      const outbox = new SessionOutbox({
        storage,
        roomId,
        deviceId,
        own,
        send: (frame) => this.client?.sendIfOpen(frame) ?? false,
        onMark: (blockId, mark) => {
          if (alive()) this.markDelivery(blockId, mark);
        },
      });
      const outboxState = await outbox.load();
      if (!alive()) return;
      this.outbox = outbox;

      let maxSeq = 0;
      let maxServerSeq = 0;
      const history: ChatMessage[] = [];
      for (const event of events) {
        maxSeq = Math.max(maxSeq, event.seq);
        maxServerSeq = Math.max(maxServerSeq, event.serverSeq ?? 0);
        const stored = storedToChat(event, deviceId);
        if (!stored) continue;
        const mark = outboxState.marks.get(event.blockId);
        history.push(this.runs.restored(mark ? { ...stored, delivery: mark } : stored, history.length, event.blockId));
      }
      const restoredRunning = history.some((m) => m.invocationId !== undefined && !m.isComplete && !m.stale);
      this.keeper.markRead(maxSeq);
      this.view.commit({ ...this.view.getSnapshot(), messages: history });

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
          if (status !== "open") own.disconnected();
          // Presence belongs to one connection: the next one's presence frames list the room anew.
          this.view.commit({ ...this.view.flushed(), status, ...(status === "open" ? {} : { peers: [] }) });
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
    // What the session showed is kept for the next visit; the settled snapshot holds the latest output.
    this.view.settle();
    this.keeper.close();
    this.cursor = null;
    this.outbox = null;
    this.own = null;
    this.runs.forget();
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
    this.keeper.storeOwn({ blockId: id, ts: now, senderId: this.options.deviceId, type: "text", body: { content: trimmed, mentions: [] } }, trimmed);
    this.view.append({ id, device: this.options.deviceId, text: trimmed, receivedAt: now, fromSelf: true, ...(this.outbox ? { delivery: "pending" as const } : {}) });
    this.runs.sentText(trimmed, now);
    this.deliver(id, trimmed, now);
  };

  /** Through the kept outbox; straight to the connection when the store could not be opened. */
  private deliver(blockId: string, frame: string, now: number): void {
    if (this.outbox) return this.outbox.queue(blockId, frame, now);
    this.own?.handed({ id: blockId, frame, connId: this.own.currentConnection(), afterSeq: this.cursor?.highestHeld() ?? null });
    this.client?.send(frame);
  }

  retrySend = (id: string): void => {
    this.outbox?.retry(id);
  };

  discardSend = (id: string): void => {
    const outbox = this.outbox;
    const storage = this.keeper.held();
    if (!outbox || !storage) return;
    const base = this.view.flushed();
    const at = base.messages.findIndex((m) => m.id === id);
    if (at < 0 || base.messages[at]!.delivery === undefined) return;
    this.view.commit({ ...base, messages: base.messages.filter((_, i) => i !== at) });
    quietly(outbox.discard(id).then(() => storage.deleteEvent(id)));
  };

  private markDelivery(blockId: string, mark: DeliveryMark | null): void {
    const base = this.view.flushed();
    for (let i = base.messages.length - 1; i >= 0; i--) {
      const m = base.messages[i]!;
      if (m.id !== blockId) continue;
      if (m.delivery === (mark ?? undefined)) return;
      const { delivery: _old, ...rest } = m;
      const messages = [...base.messages];
      messages[i] = mark ? { ...rest, delivery: mark } : rest;
      this.view.commit({ ...base, messages });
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
    this.keeper.storeOwn(
      { blockId: id, ts: now, senderId: this.options.deviceId, type: "attachment", body: { content: wire, attachment } },
      ownAttachmentPreview(attachment),
    );
    this.view.append({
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
    if (decision) this.runs.decided(decision.invocation_id, decision.decision);
    this.client.send(text);
  };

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
    this.own?.connected(hello.connId);
    this.outbox?.hello(hello);
    if (gap) {
      // Kept with the history, so the gap shows on every later visit too.
      const [from, to] = gap;
      const now = Date.now();
      const id = `gap_${from}_${to}_${this.options.roomId}`;
      const content = JSON.stringify({ kind: "system", text: MISSING_HISTORY_TEXT });
      this.keeper.storeNotice({ blockId: id, ts: now, senderId: "system", type: "text", body: { content, mentions: [] } });
      this.view.append({ id, device: "system", text: MISSING_HISTORY_TEXT, receivedAt: now, isSystem: true });
    }
    this.keeper.persistSoon();
  }

  private onEnvelope(frame: string, meta: EnvelopeMeta): void {
    const cursor = this.cursor;
    if (!cursor) return;
    // Own frames are looked for among every frame, those already held included: the outbox may
    // have asked for a replay from before the number held.
    const own = this.own?.claim({ ...meta, frame }) ?? null;
    this.outbox?.envelope({ ...meta, frame }, own);
    if (!cursor.isNew(meta)) return;
    cursor.handled(meta);
    // A replay brings this window's own frames too; it shows them already.
    if (!own) this.handleIncoming(frame, meta);
    this.keeper.afterFrame(meta);
    this.alerts.afterFrame(meta);
    this.keeper.persistSoon();
  }

  /**
   * Turns one frame into a change of the conversation; never throws. `meta` names the
   * frame's number, time and sender when the relay gave them.
   */
  handleIncoming(text: string, meta?: EnvelopeMeta): void {
    const parse = frameParser(text);
    // Each relay message is recognised by its own kind, so only that recogniser runs: agent
    // output, nearly every frame of a busy room, is not searched for every other kind.
    const kind = objectStart(text) >= 0 ? parse()?.kind : undefined;
    switch (kind) {
      case "presence": {
        const presence = parsePresence(text, parse);
        if (presence) return this.onPresence(presence.joined, presence.conn_id, presence.device_id);
        break;
      }
      case "approval-request": {
        const approval = parseApprovalRequest(text, parse);
        if (approval) return this.runs.approvalRequested(approval, meta);
        break;
      }
      case "system": {
        const notice = parseSystemNotice(text, parse);
        if (notice !== null) {
          const now = meta?.ts ?? Date.now();
          return this.view.append({ id: `sys_${now.toString(36)}`, device: "system", text: notice, receivedAt: now, isSystem: true });
        }
        break;
      }
      case "terminal-resize-ack": {
        const ack = parseResizeAck(text, parse);
        if (ack) return this.runs.resized(ack);
        break;
      }
      case "invocation-list": {
        const active = parseInvocationList(text, parse);
        if (active) return this.runs.markStale(active);
        break;
      }
      case "agent-output":
      case "agent-output-eof": {
        const output = parseAgentOutput(text, parse);
        if (output) {
          if (output.type === "eof") this.alerts.agentEnded(output.adapter_id, meta);
          return this.runs.agentOutput(output, meta);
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
        if (decision) this.runs.decided(decision.invocation_id, decision.decision, meta!.deviceId);
        if (isEchoedClientMessage(text, parse)) return;
        break;
      }
      default:
        if (isEchoedClientMessage(text, parse)) return;
    }

    const legacy = parseLegacyOutputLine(text);
    if (legacy) {
      if (!legacy.isEnd) return this.runs.appendOutput(legacy.adapterId, legacy.invocationId, legacy.output, meta);
      this.alerts.agentEnded(legacy.adapterId, meta);
      return this.runs.endInvocation(legacy.adapterId, legacy.invocationId, undefined, false, meta);
    }

    this.receiveText(text, meta);
  }

  private onPresence(joined: boolean, connId: number, deviceId: string): void {
    if (deviceId === this.options.deviceId) return;
    const peers = this.view.getSnapshot().peers;
    if (joined) {
      if (peers.some((p) => p.conn_id === connId)) return;
      this.view.commit({ ...this.view.flushed(), peers: [...peers, { conn_id: connId, device_id: deviceId }] });
    } else {
      const rest = peers.filter((p) => p.conn_id !== connId);
      if (rest.length !== peers.length) this.view.commit({ ...this.view.flushed(), peers: rest });
    }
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

  private receiveAttachment(text: string, attachment: ChatAttachment, meta?: EnvelopeMeta): void {
    const { id, ts, sender, serverSeq, fromSelf } = this.received(meta);
    const summary = attachmentSummary(attachment);
    this.keeper.storeReceived({ ...this.keeper.event({ blockId: id, ts, senderId: sender, type: "attachment", body: { content: text, attachment } }), serverSeq }, fromSelf ? { ...meta!, frame: text } : null);
    this.keeper.receivedPreview(summary, meta, ts);
    this.alerts.message(text, summary, meta, true);
    this.view.append({ id, device: sender, text: attachment.caption ?? "", receivedAt: ts, attachment, ...(fromSelf ? { fromSelf } : {}) });
  }

  private receiveText(text: string, meta?: EnvelopeMeta): void {
    const { id, ts, sender, serverSeq, fromSelf } = this.received(meta);
    this.keeper.storeReceived({ ...this.keeper.event({ blockId: id, ts, senderId: sender, type: "text", body: { content: text, mentions: [] } }), serverSeq }, fromSelf ? { ...meta!, frame: text } : null);
    this.keeper.receivedPreview(text, meta, ts);
    this.alerts.message(text, text, meta);
    this.view.append({ id, device: sender, text, receivedAt: ts, ...(fromSelf ? { fromSelf } : {}) });
  }
}

/** The lower of two optional numbers; either when the other is absent. */
function lowest(a: number | undefined, b: number | undefined): number | undefined {
  if (a === undefined) return b;
  return b === undefined ? a : Math.min(a, b);
}
