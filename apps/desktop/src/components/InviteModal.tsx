import { useCallback, useEffect, useState } from "react";
import { useDialog } from "./dialogs/DialogProvider";
import { useAuth } from "../lib/auth/AuthProvider";
import { inviteErrorText } from "../lib/auth/errorText";
import {
  createInvite,
  listInvites,
  listRedemptions,
  revokeInvite,
  type InviteSummary,
  type RedemptionRow,
} from "../lib/auth/inviteApi";
import { daysLeft } from "../lib/auth/inviteTime";
import { RoomMembership } from "./RoomMembership";
import "../styles/auth.css";

const SECONDS_PER_DAY = 86_400;
// The note is for the issuer's own list; the service keeps it short too.
const NOTE_MAX_CHARS = 64;
// How much of the redeemer's address hash is enough to tell rows apart.
const IP_HASH_SHOWN_CHARS = 8;

const USE_CHOICES = [
  { label: "1 次", value: 1 },
  { label: "5 次", value: 5 },
  { label: "不限", value: -1 },
] as const;
const DAY_CHOICES = [
  { label: "1 天", value: 1 },
  { label: "7 天", value: 7 },
  { label: "30 天", value: 30 },
] as const;

type Stage =
  | { kind: "form" }
  | { kind: "creating" }
  | { kind: "created"; url: string; maxUses: number; expiresAt: number }
  | { kind: "error"; message: string };

interface Props {
  roomId: string;
  onClose: () => void;
  /** The user left the room from the members view. */
  onLeft?: () => void;
}

/** The invitation dialog of one room: create a link, and manage the links already handed out. */
export function InviteModal({ roomId, onClose, onLeft }: Props) {
  const { session } = useAuth();
  const dialog = useDialog();
  const [maxUses, setMaxUses] = useState<number>(5);
  const [days, setDays] = useState<number>(7);
  const [note, setNote] = useState("");
  const [stage, setStage] = useState<Stage>({ kind: "form" });
  const [issued, setIssued] = useState<InviteSummary[]>([]);
  // Bumped to load the issuer list again after a change.
  const [listVersion, setListVersion] = useState(0);
  const reload = () => setListVersion((v) => v + 1);

  useEffect(() => {
    if (!session) return;
    // An answer for an earlier room, session or version is dropped.
    let live = true;
    listInvites(session)
      .then((reply) => {
        // The reply is not checked by the service client: a malformed one is a failure like any other.
        const invites: unknown = reply?.invites;
        if (!Array.isArray(invites)) throw new Error("malformed invitation list");
        const mine = (invites as (InviteSummary | null)[]).filter((i) => i?.kind === "room" && i.room_id === roomId) as InviteSummary[];
        if (live) setIssued(mine);
      })
      .catch((err: unknown) => console.warn("list invites failed", err));
    return () => {
      live = false;
    };
  }, [session, roomId, listVersion]);

  const copy = useCallback(
    async (url: string) => {
      try {
        await navigator.clipboard.writeText(url);
      } catch {
        await dialog.prompt({ label: "复制下面这段链接：", defaultValue: url, readOnly: true });
      }
    },
    [dialog],
  );

  const create = async () => {
    if (!session) return;
    setStage({ kind: "creating" });
    const trimmed = note.trim();
    try {
      const created = await createInvite(
        {
          kind: "room",
          room_id: roomId,
          ttl_seconds: days * SECONDS_PER_DAY,
          max_uses: maxUses,
          ...(trimmed ? { note: trimmed } : {}),
        },
        session,
      );
      setStage({ kind: "created", url: created.url, maxUses: created.max_uses, expiresAt: created.expires_at });
      reload();
    } catch (err) {
      setStage({ kind: "error", message: inviteErrorText(err) });
    }
  };

  const revoke = async (token: string) => {
    if (!session) return;
    const ok = await dialog.confirm({ message: "撤销后链接立即失效，已通过此链接加入的人不受影响。继续？" });
    if (!ok) return;
    try {
      await revokeInvite(token, session);
      reload();
    } catch (err) {
      await dialog.alert({ message: `撤销失败：${inviteErrorText(err)}` });
    }
  };

  return (
    <div className="invite-modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="invite-modal" role="dialog" aria-modal="true" aria-label={`邀请加入 #${roomId}`}>
        <div className="invite-modal-head">
          <span>邀请加入 #{roomId}</span>
          <button type="button" className="invite-modal-close" aria-label="关闭" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="invite-modal-body">
          {stage.kind === "created" ? (
            <>
              <p className="auth-muted" style={{ margin: 0 }}>
                链接已生成（{stage.maxUses === -1 ? "不限名额" : `${stage.maxUses} 个名额`}）
              </p>
              <div className="invite-link-row">
                <input className="auth-input" readOnly value={stage.url} onFocus={(e) => e.currentTarget.select()} />
                <button type="button" className="btn" onClick={() => void copy(stage.url)}>
                  复制
                </button>
              </div>
              <p style={{ margin: 0 }}>把链接发给对方即可。{daysLeft(stage.expiresAt)}天后失效。</p>
              <div>
                <button type="button" className="btn" onClick={() => setStage({ kind: "form" })}>
                  再生成一个
                </button>
              </div>
            </>
          ) : stage.kind === "error" ? (
            <>
              <p className="invite-error" style={{ margin: 0 }}>
                出错：{stage.message}
              </p>
              <div>
                <button type="button" className="btn" onClick={() => setStage({ kind: "form" })}>
                  重试
                </button>
              </div>
            </>
          ) : (
            <>
              <Segmented label="使用次数" choices={USE_CHOICES} value={maxUses} onChange={setMaxUses} />
              <Segmented label="有效期" choices={DAY_CHOICES} value={days} onChange={setDays} />
              <label className="invite-field">
                <span>备注</span>
                <input
                  className="auth-input"
                  maxLength={NOTE_MAX_CHARS}
                  placeholder="只你自己看得到，可以留空"
                  value={note}
                  onChange={(e) => setNote(e.target.value)}
                />
              </label>
              <div>
                <button
                  type="button"
                  className="btn btn-primary"
                  disabled={stage.kind === "creating"}
                  onClick={() => void create()}
                >
                  {stage.kind === "creating" ? "生成中…" : "生成邀请链接"}
                </button>
              </div>
            </>
          )}
          {issued.length > 0 && (
            <details className="invite-issued">
              <summary>我发出的邀请（{issued.length}）</summary>
              <ul>
                {issued.map((invite) => (
                  <IssuedRow
                    key={invite.token}
                    invite={invite}
                    session={session}
                    onCopy={() => void copy(invite.url)}
                    onRevoke={() => void revoke(invite.token)}
                  />
                ))}
              </ul>
            </details>
          )}
          <RoomMembership
            roomId={roomId}
            onLeft={() => {
              onClose();
              onLeft?.();
            }}
          />
        </div>
      </div>
    </div>
  );
}

interface SegmentedProps {
  label: string;
  choices: readonly { label: string; value: number }[];
  value: number;
  onChange: (v: number) => void;
}

function Segmented({ label, choices, value, onChange }: SegmentedProps) {
  return (
    <div className="invite-field" role="group" aria-label={label}>
      <span>{label}</span>
      <div className="segmented">
        {choices.map((c) => (
          <button key={c.value} type="button" aria-pressed={c.value === value} onClick={() => onChange(c.value)}>
            {c.label}
          </button>
        ))}
      </div>
    </div>
  );
}

type Joined = { kind: "closed" } | { kind: "loading" } | { kind: "open"; rows: RedemptionRow[] };

interface RowProps {
  invite: InviteSummary;
  session: string | null;
  onCopy: () => void;
  onRevoke: () => void;
}

function IssuedRow({ invite, session, onCopy, onRevoke }: RowProps) {
  const dialog = useDialog();
  const [joined, setJoined] = useState<Joined>({ kind: "closed" });

  const toggleJoined = async () => {
    if (joined.kind !== "closed") {
      setJoined({ kind: "closed" });
      return;
    }
    if (!session) return;
    setJoined({ kind: "loading" });
    try {
      const reply = await listRedemptions(invite.token, session);
      setJoined({ kind: "open", rows: reply?.redemptions ?? [] });
    } catch (err) {
      setJoined({ kind: "closed" });
      await dialog.alert({ title: "加载失败", message: inviteErrorText(err) });
    }
  };

  const limit = invite.max_uses === -1 ? "∞" : String(invite.max_uses);
  return (
    <li className={invite.revoked ? "revoked" : undefined}>
      <div className="link">{invite.url}</div>
      <div className="meta">
        {invite.used_count}/{limit} 已用 · {daysLeft(invite.expires_at)} 天剩余
        {invite.revoked && " · 已撤销"}
        {invite.note && ` · ${invite.note}`}
      </div>
      <div className="actions">
        <button type="button" className="btn-link" onClick={onCopy}>
          复制
        </button>
        {invite.used_count > 0 && (
          <button type="button" className="btn-link" onClick={() => void toggleJoined()}>
            {joined.kind === "closed" ? `查看谁加入 (${invite.used_count})` : "收起谁加入"}
          </button>
        )}
        {!invite.revoked && (
          <button type="button" className="btn-link danger" onClick={onRevoke}>
            撤销
          </button>
        )}
      </div>
      {joined.kind === "loading" && <p className="invite-joined">加载中…</p>}
      {joined.kind === "open" &&
        (joined.rows.length === 0 ? (
          <p className="invite-joined">暂无记录</p>
        ) : (
          <div className="invite-joined">
            {joined.rows.map((r, i) => (
              <div key={`${r.redeemed_by_user}-${r.redeemed_at}-${i}`}>
                {r.redeemed_display_name || r.redeemed_email || r.redeemed_by_user}{" "}
                <span className="when">
                  {new Date(r.redeemed_at).toLocaleString()}
                  {r.ip_hash && ` · ip ${r.ip_hash.slice(0, IP_HASH_SHOWN_CHARS)}`}
                </span>
              </div>
            ))}
          </div>
        ))}
    </li>
  );
}
