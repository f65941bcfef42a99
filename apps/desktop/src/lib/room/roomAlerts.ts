// What in an open room alerts this person, and how: live frames and recent backlog alert one
// by one, older backlog messages join one summary once the backlog is through, and what this
// person sent from another window never alerts.
import { maybeNotify, textMentions } from "../alerts";
import type { AlertChoice, RelayCursor } from "./catchUp";
import type { EnvelopeMeta } from "./relayEnvelope";
import type { RoomUser } from "./types";

/** A notification shows at most this much of a message before "…". */
export const ALERT_BODY_MAX_UNITS = 80;

/** The alert for messages of a caught-up backlog that did not alert one by one. */
export function backlogSummaryText(count: number): string {
  return `你不在时有 ${count} 条新消息`;
}

function alertBody(text: string): string {
  return text.length > ALERT_BODY_MAX_UNITS ? `${text.slice(0, ALERT_BODY_MAX_UNITS)}…` : text;
}

/** Alerts are not reported; this keeps their failures quiet. */
function quietly(work: Promise<unknown>): void {
  work.catch(() => {});
}

export interface RoomAlertsOptions {
  roomId: string;
  deviceId: string;
  /** Where the room's relay numbering stands, or null before the session has read the store. */
  cursor: () => RelayCursor | null;
}

export class RoomAlerts {
  /** Whose mentions alert as mentions; nobody's when unknown. */
  user: RoomUser | null = null;

  constructor(private readonly options: RoomAlertsOptions) {}

  /**
   * A chat message: `text` as received (searched for mentions), `body` what the alert shows,
   * cut to ALERT_BODY_MAX_UNITS unless `summary` says it is short already.
   */
  message(text: string, body: string, meta: EnvelopeMeta | undefined, summary = false): void {
    const roomId = this.options.roomId;
    const mentionedMe = this.mentionsMe(text);
    if (this.choice(meta, mentionedMe, true) !== "alert") return;
    quietly(maybeNotify({ roomId, title: `# ${roomId}`, body: summary ? body : alertBody(body), mentionedMe }));
  }

  /** An agent's run ended: it alerts like a mention, as the person is waiting for it. */
  agentEnded(adapterId: string, meta: EnvelopeMeta | undefined): void {
    const roomId = this.options.roomId;
    if (this.choice(meta, true, false) !== "alert") return;
    quietly(maybeNotify({ roomId, title: `@${adapterId} 完成`, body: `# ${roomId}`, mentionedMe: true }));
  }

  /** After each numbered frame: the backlog's summary, once it is through. */
  afterFrame(meta: EnvelopeMeta): void {
    const summary = this.options.cursor()?.backlogSummary(meta);
    if (!summary) return;
    const roomId = this.options.roomId;
    quietly(maybeNotify({ roomId, title: `# ${roomId}`, body: backlogSummaryText(summary.count), mentionedMe: summary.mentionsMe }));
  }

  private mentionsMe(text: string): boolean {
    const user = this.user;
    return user ? textMentions(text, user.username, user.display_name, user.id) : false;
  }

  /** Whether a frame alerts by itself, given who sent it and whether it is old backlog. */
  private choice(meta: EnvelopeMeta | undefined, mentionsMe: boolean, summarised: boolean): AlertChoice {
    const cursor = this.options.cursor();
    if (!meta || !cursor) return "alert";
    // What this person said in another window is nothing new to them.
    if (meta.deviceId === this.options.deviceId) return "none";
    return cursor.alertChoice(meta, Date.now(), mentionsMe, summarised);
  }
}
