// An open room's agent runs: each invocation's entry and output, streamed to terminals at
// once and written into the entry at most every OUTPUT_PUBLISH_INTERVAL_MS; finished runs
// whose output is left to the store; stale marks; approval requests and their answers; and
// which runs this window started.
import type { Storage, StoredEvent } from "../storage/types";
import { decodeAgentChunk, releaseAgentDecoder } from "./agentOutputDecoders";
import type { EnvelopeMeta } from "./relayEnvelope";
import type { AgentOutputMessage, ResizeAckMessage } from "./relayMessages";
import type { RoomView } from "./roomView";
import { appendKept, approvalEvent, keepOutput, runBlockId, runEvent } from "./runArchive";
import type { AgentOutputListener, ApprovalRequest, ChatMessage } from "./types";

/**
 * Agent output reaches terminals at once through `subscribe`; the entry text in `messages`
 * is brought up to date at most this often, so a fast stream does not redraw the whole
 * conversation for every chunk.
 */
export const OUTPUT_PUBLISH_INTERVAL_MS = 100;
/** An adapter mention in a sent message. */
const MENTION = /@([A-Za-z0-9][\w.-]*)/g;
/** How long a sent mention waits for the invocation it starts. */
const OWN_MENTION_WINDOW_MS = 60_000;

export interface RunTrackerOptions {
  roomId: string;
  deviceId: string;
  view: RoomView;
  /** The open store, or null while the session has none. */
  storage: () => Storage | null;
  /** Whether a frame belongs to the backlog replayed on connecting. */
  isBacklog: (meta: EnvelopeMeta) => boolean;
  /** A run's or approval's stored record lags behind its entry: store it now, or soon. */
  changed: (now: boolean) => void;
}

/** A record to store; `whenStored` is called once the write has succeeded. */
export interface RunRecord {
  event: StoredEvent;
  whenStored?: () => void;
}

export class RunTracker {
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
  /** Invocations and approval requests whose stored record lags behind their entry. */
  private readonly dirtyRuns = new Set<string>();
  private readonly dirtyApprovals = new Set<string>();
  /** Changes whenever the runs are forgotten: store reads and writes begun before change nothing. */
  private epoch = 0;

  constructor(private readonly options: RunTrackerOptions) {}

  /**
   * Streams an invocation's output: the listener is called at once with everything decoded
   * so far (when there is any), then with each newly decoded piece.
   */
  subscribe(invocationId: string, listener: AgentOutputListener): () => void {
    let set = this.outputListeners.get(invocationId);
    if (!set) {
      set = new Set();
      this.outputListeners.set(invocationId, set);
    }
    set.add(listener);
    const archived = this.archivedRuns.get(invocationId);
    if (archived !== undefined) this.replayArchived(archived, set, listener);
    else {
      const sofar = this.outputText(invocationId);
      if (sofar !== "") listener(sofar);
    }
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.outputListeners.get(invocationId) === set) this.outputListeners.delete(invocationId);
    };
  }

  /** Gives a listener a finished run's output from the store, unless it has left by then. */
  private replayArchived(blockId: string, listeners: Set<AgentOutputListener>, listener: AgentOutputListener): void {
    const storage = this.options.storage();
    if (!storage) return;
    const epoch = this.epoch;
    storage.getEvent(blockId).then(
      (event) => {
        if (epoch !== this.epoch || !listeners.has(listener) || !event) return;
        const content = (event.body as { content?: unknown }).content;
        if (typeof content === "string" && content !== "") listener(content);
      },
      () => {},
    );
  }

  private outputText(invocationId: string): string {
    const pending = this.pendingOutput.get(invocationId);
    if (pending !== undefined) return pending;
    const at = this.invocationIndex.get(invocationId);
    return at === undefined ? "" : (this.options.view.getSnapshot().messages[at]?.text ?? "");
  }

  /**
   * A stored entry loaded as the history's entry at index `at`; gives the entry to show: a
   * finished run's output stays in the store.
   */
  restored(entry: ChatMessage, at: number, blockId: string): ChatMessage {
    if (entry.invocationId === undefined) return entry;
    this.invocationIndex.set(entry.invocationId, at);
    if (!entry.isComplete) return entry;
    this.archivedRuns.set(entry.invocationId, blockId);
    return { ...entry, text: "" };
  }

  /** A message this window sent now: the runs its mentions start count as started here. */
  sentText(text: string, now: number): void {
    for (const match of text.matchAll(MENTION)) this.ownMentions.push({ adapter: match[1]!, at: now });
  }

  agentOutput(output: AgentOutputMessage, meta?: EnvelopeMeta): void {
    if (output.type === "chunk") {
      return this.appendOutput(output.adapter_id, output.invocation_id, decodeAgentChunk(output.invocation_id, output.bytes), meta);
    }
    releaseAgentDecoder(output.invocation_id);
    this.endInvocation(output.adapter_id, output.invocation_id, output.reason, true, meta);
  }

  approvalRequested(approval: ApprovalRequest, meta?: EnvelopeMeta): void {
    if (approval.caller_user_id === this.options.deviceId) {
      this.ownInvocations.add(approval.invocation_id);
      this.claimOwnMention(approval.adapter_id);
    }
    this.options.view.append({
      id: `appr_${approval.invocation_id}`,
      device: approval.adapter_id,
      text: approval.prompt,
      receivedAt: meta?.ts ?? Date.now(),
      approvalRequest: approval,
    });
    this.dirtyApprovals.add(approval.invocation_id);
    this.options.changed(true);
  }

  /**
   * Records how the caller answered an approval request, so the card keeps it. `sender` is
   * the answer's sender as the relay proved it; absent for this window's own answer.
   */
  decided(invocationId: string, decision: "approve" | "deny", sender?: string): void {
    const view = this.options.view;
    const base = view.flushed();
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
    view.commit({ ...base, messages });
    this.dirtyApprovals.add(invocationId);
    this.options.changed(true);
  }

  resized(ack: ResizeAckMessage): void {
    const at = this.invocationIndex.get(ack.invocation_id);
    if (at !== undefined) this.options.view.replaceAt(at, { resizeAck: { cols: ack.cols, rows: ack.rows } });
  }

  /** Marks the runs shown as running that the agent hosts no longer list as stale. */
  markStale(active: Set<string>): void {
    const view = this.options.view;
    const base = view.flushed();
    let changed = false;
    const messages = base.messages.map((m) => {
      if (m.invocationId === undefined || m.isComplete || m.stale || active.has(m.invocationId)) return m;
      changed = true;
      this.dirtyRuns.add(m.invocationId);
      return { ...m, stale: true };
    });
    if (changed) {
      view.commit({ ...base, messages });
      this.options.changed(false);
    }
  }

  appendOutput(adapterId: string, invocationId: string, text: string, meta?: EnvelopeMeta): void {
    const at = this.invocationIndex.get(invocationId);
    this.dirtyRuns.add(invocationId);
    this.options.changed(false);
    if (at === undefined) {
      // A replayed run was started long ago, not by a mention just made here.
      const startedHere = (!meta || !this.options.isBacklog(meta)) && (this.ownInvocations.delete(invocationId) || this.claimOwnMention(adapterId));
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
      this.options.changed(true);
      this.emitOutput(invocationId, text);
      return;
    }
    if (text === "") return;
    // Output after the end of a run held by the store reaches the terminals that are drawn;
    // the stored record keeps what the run had when it ended.
    if (this.archivedRuns.has(invocationId)) return this.emitOutput(invocationId, text);
    // Only the recent output is kept, as the store keeps it; the widget shows no more anyway.
    const sofar = this.outputText(invocationId);
    const lines = this.outputLines.get(invocationId);
    const kept = appendKept(lines === undefined ? keepOutput(sofar) : { text: sofar, lines }, text);
    this.outputLines.set(invocationId, kept.lines);
    this.pendingOutput.set(invocationId, kept.text);
    this.emitOutput(invocationId, text);
    this.publishTimer ??= setTimeout(() => {
      this.publishTimer = null;
      if (this.pendingOutput.size > 0) this.options.view.refresh();
    }, OUTPUT_PUBLISH_INTERVAL_MS);
  }

  endInvocation(adapterId: string, invocationId: string, reason: string | undefined, clearsStale: boolean, meta?: EnvelopeMeta): void {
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
      this.options.view.replaceAt(at, {
        isComplete: true,
        ...(reason !== undefined ? { eofReason: reason } : {}),
        ...(clearsStale ? { stale: false } : {}),
      });
    }
    this.options.changed(true);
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

  private append(entry: ChatMessage & { invocationId: string }): void {
    const view = this.options.view;
    this.invocationIndex.set(entry.invocationId, view.size());
    view.append(entry);
  }

  /** For the view: the output texts its entries lag behind, handed over once. */
  takeLagging = (): Map<number, string> | null => {
    if (this.pendingOutput.size === 0) return null;
    const lagging = new Map<number, string>();
    for (const [invocationId, text] of this.pendingOutput) lagging.set(this.invocationIndex.get(invocationId)!, text);
    this.pendingOutput.clear();
    return lagging;
  };

  /** The records of the runs and approvals that lag behind their entries; they count as stored from now. */
  takeDirty(): RunRecord[] {
    const roomId = this.options.roomId;
    const messages = this.options.view.getSnapshot().messages;
    const records: RunRecord[] = [];
    const epoch = this.epoch;
    for (const invocationId of this.dirtyRuns) {
      const at = this.invocationIndex.get(invocationId);
      const entry = at === undefined ? undefined : messages[at];
      // A run held by the store alone has its record already; its empty entry text must not replace it.
      if (!entry || this.archivedRuns.has(invocationId)) continue;
      const event = runEvent(roomId, { ...entry, text: this.outputText(invocationId) });
      // Once a finished run is stored, its output is read from there when a terminal needs it.
      records.push(entry.isComplete ? { event, whenStored: () => epoch === this.epoch && this.archive(invocationId) } : { event });
    }
    this.dirtyRuns.clear();
    for (const invocationId of this.dirtyApprovals) {
      for (const entry of messages) {
        if (entry.approvalRequest?.invocation_id === invocationId) {
          records.push({ event: approvalEvent(roomId, { ...entry, approvalRequest: entry.approvalRequest }) });
        }
      }
    }
    this.dirtyApprovals.clear();
    return records;
  }

  /** Leaves a stored, finished run's output to the store. */
  private archive(invocationId: string): void {
    const at = this.invocationIndex.get(invocationId);
    const entry = at === undefined ? undefined : this.options.view.getSnapshot().messages[at];
    if (at === undefined || !entry?.isComplete || this.dirtyRuns.has(invocationId) || this.archivedRuns.has(invocationId)) return;
    this.archivedRuns.set(invocationId, runBlockId(this.options.roomId, invocationId));
    this.outputLines.delete(invocationId);
    this.options.view.replaceAt(at, { text: "" });
  }

  /** The session is leaving: the runs are read from the store again on the next visit. */
  forget(): void {
    this.epoch += 1;
    if (this.publishTimer !== null) clearTimeout(this.publishTimer);
    this.publishTimer = null;
    this.pendingOutput.clear();
    this.outputLines.clear();
    this.archivedRuns.clear();
    this.invocationIndex.clear();
  }
}
