import { useEffect, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { useAuth } from "../lib/auth/AuthProvider";
import { inviteErrorText } from "../lib/auth/errorText";
import { previewInvite, redeemInvite, type InvitePreviewValid } from "../lib/auth/inviteApi";
import { rememberRoom } from "../lib/conversation/rememberRoom";
import { expiryText } from "../lib/auth/inviteTime";
import { setPendingInvite } from "../lib/auth/pendingInvite";
import "../styles/auth.css";

const REASON_TEXTS: Record<string, string> = {
  not_found: "邀请链接不存在或已被删除。",
  expired: "邀请已过期。",
  revoked: "邀请人已撤回此链接。",
  exhausted: "邀请已用完名额。",
  issuer_gone: "邀请人账号已不存在。",
};

/** The text shown for an unusable invitation; an unknown reason is shown as it stands. */
export function reasonText(reason: string): string {
  return Object.hasOwn(REASON_TEXTS, reason) ? REASON_TEXTS[reason]! : reason;
}

type Preview = { kind: "loading" } | { kind: "valid"; invite: InvitePreviewValid } | { kind: "invalid"; reason: string };

/** `#/invite/:token`: who invites whom to what, and accepting it. Open to everyone. */
export function InvitePage() {
  const { token = "" } = useParams();
  const { status, session } = useAuth();
  const navigate = useNavigate();
  // The answer is kept with the token it belongs to: another token shows as still loading.
  const [answer, setAnswer] = useState<{ token: string; preview: Preview } | null>(null);
  const preview: Preview = answer?.token === token ? answer.preview : { kind: "loading" };
  const [redeeming, setRedeeming] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    let live = true;
    const settle = (p: Preview) => live && setAnswer({ token, preview: p });
    previewInvite(token).then(
      (p) => {
        if (p && p.valid === true) settle({ kind: "valid", invite: p });
        else settle({ kind: "invalid", reason: p && p.valid === false ? String(p.reason ?? "") : "" });
      },
      (err: unknown) => settle({ kind: "invalid", reason: inviteErrorText(err) }),
    );
    return () => {
      live = false;
    };
  }, [token]);

  const accept = async () => {
    if (!session) {
      setPendingInvite(token);
      navigate("/");
      return;
    }
    setRedeeming(true);
    setError("");
    try {
      const result = await redeemInvite(token, session);
      if (result?.kind === "room" && result.room_id) {
        const name = preview.kind === "valid" && preview.invite.room_name ? preview.invite.room_name : result.room_id;
        void rememberRoom(result.room_id, name);
        navigate(`/rooms/${encodeURIComponent(result.room_id)}`);
      }
      else navigate("/rooms");
    } catch (err) {
      setError(inviteErrorText(err));
      setRedeeming(false);
    }
  };

  let body;
  if (status === "loading") body = <p className="auth-muted">正在确认登录状态…</p>;
  else if (preview.kind === "loading") body = <p className="auth-muted">正在校验邀请…</p>;
  else if (preview.kind === "invalid") {
    body = (
      <>
        <h1>邀请不可用</h1>
        <p className="auth-muted">{reasonText(preview.reason)}</p>
        <button type="button" className="btn-link" onClick={() => navigate("/")}>
          回首页
        </button>
      </>
    );
  } else {
    const invite = preview.invite;
    const inviter = invite.issuer_name ? invite.issuer_name : "(匿名)";
    const roomName = invite.room_name || invite.room_id || "";
    const signedIn = status === "authenticated";
    body = (
      <>
        <h1>
          {inviter} 邀请你
          {invite.kind === "room" ? (
            <>
              加入 <span className="mono">#{roomName}</span>
            </>
          ) : (
            "使用 Tessary"
          )}
        </h1>
        <p className="auth-muted">
          {invite.remaining_uses === -1 ? "无限名额" : `剩余 ${invite.remaining_uses} 个名额`}＿{expiryText(invite.expires_at)}
        </p>
        {error && <p className="invite-error">出错：{error}</p>}
        <button type="button" className="btn btn-primary" disabled={redeeming} onClick={() => void accept()}>
          {redeeming ? "处理中…" : signedIn ? "接受邀请" : "登录后接受"}
        </button>
        {!signedIn && <p className="invite-hint">未登录? 注册或登录后会自动接受此邀请</p>}
      </>
    );
  }

  return (
    <div className="invite-page">
      <div className="invite-card">{body}</div>
    </div>
  );
}
