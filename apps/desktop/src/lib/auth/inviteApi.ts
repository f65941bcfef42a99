import { inferAuthBase } from "./authBase";

export type InviteKind = "use" | "room";

export interface InvitePreviewValid {
  valid: true;
  kind: InviteKind;
  room_id: string | null;
  room_name: string | null;
  issuer_name: string | null;
  expires_at: number;
  /** -1 means unlimited. */
  remaining_uses: number;
}

export interface InvitePreviewInvalid {
  valid: false;
  reason: string;
}

export type InvitePreview = InvitePreviewValid | InvitePreviewInvalid;

export interface CreateInvitePayload {
  kind: InviteKind;
  room_id?: string;
  ttl_seconds?: number;
  max_uses?: number;
  note?: string;
}

export interface CreatedInvite {
  token: string;
  url: string;
  kind: string;
  room_id: string | null;
  expires_at: number;
  max_uses: number;
  note: string | null;
}

export interface InviteSummary {
  token: string;
  url: string;
  kind: string;
  room_id: string | null;
  created_at: number;
  expires_at: number;
  max_uses: number;
  used_count: number;
  revoked: boolean;
  note: string | null;
}

export interface RedeemResult {
  kind: InviteKind;
  room_id: string | null;
  joined: boolean;
}

export interface RedemptionRow {
  redeemed_by_user: string;
  redeemed_email: string | null;
  redeemed_display_name: string | null;
  redeemed_at: number;
  ip_hash: string | null;
}

/** Refusal by the service. */
export class InviteApiError extends Error {
  readonly status: number;
  readonly serverMessage: string;
  constructor(status: number, serverMessage: string) {
    super(`invite api ${status}: ${serverMessage}`);
    this.name = "InviteApiError";
    this.status = status;
    this.serverMessage = serverMessage;
  }
}

interface InviteCallInit {
  method: "GET" | "POST" | "DELETE";
  session?: string;
  body?: string;
}

/** A transport failure is not wrapped; an empty or non-JSON body counts as no value. */
export async function callInvite<T>(path: string, init: InviteCallInit): Promise<T> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (init.session !== undefined) headers.Authorization = `Bearer ${init.session}`;
  const res = await fetch(inferAuthBase() + path, { method: init.method, headers, body: init.body });
  const text = await res.text();
  let parsed: unknown = undefined;
  if (text !== "") {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
  }
  if (res.status < 200 || res.status > 299) {
    let message: string;
    if (typeof parsed === "object" && parsed !== null && "error" in parsed) {
      message = String((parsed as { error: unknown }).error);
    } else {
      message = text !== "" ? text : res.statusText;
    }
    throw new InviteApiError(res.status, message);
  }
  return parsed as T;
}

const enc = encodeURIComponent;

export const previewInvite = (token: string) =>
  callInvite<InvitePreview>(`/api/i/${enc(token)}/preview`, { method: "GET" });

export const redeemInvite = (token: string, session: string) =>
  callInvite<RedeemResult>(`/api/i/${enc(token)}/redeem`, { method: "POST", session });

export const createInvite = (payload: CreateInvitePayload, session: string) =>
  callInvite<CreatedInvite>("/auth/invites", { method: "POST", session, body: JSON.stringify(payload) });

export const listInvites = (session: string) =>
  callInvite<{ invites: InviteSummary[] }>("/auth/invites", { method: "GET", session });

export const revokeInvite = (token: string, session: string) =>
  callInvite<{ ok: boolean; token: string }>(`/auth/invites/${enc(token)}`, { method: "DELETE", session });

export const listRedemptions = (token: string, session: string) =>
  callInvite<{ redemptions: RedemptionRow[] }>(`/auth/invites/${enc(token)}/redemptions`, { method: "GET", session });

/** One account that belongs to a room. */
export interface RoomMemberRow {
  user_id: string;
  role: "owner" | "member";
  since: number;
  display_name: string | null;
  username: string | null;
  avatar_url: string | null;
}

export interface RoomMembers {
  room_id: string;
  /** A direct room: its two accounts, nobody to add or remove. */
  direct: boolean;
  members: RoomMemberRow[];
}

export const listRoomMembers = (roomId: string, session: string) =>
  callInvite<RoomMembers>(`/api/rooms/${enc(roomId)}/members`, { method: "GET", session });

/** Removes a member (the owner's action), or the caller themself (leaving). */
export const removeRoomMember = (roomId: string, userId: string, session: string) =>
  callInvite<{ ok: boolean }>(`/api/rooms/${enc(roomId)}/members/${enc(userId)}`, { method: "DELETE", session });
