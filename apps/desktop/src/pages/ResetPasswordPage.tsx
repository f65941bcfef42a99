import { useEffect, useState, type FormEvent } from "react";
import { Navigate, useNavigate, useSearchParams } from "react-router";
import { AuthColumn, Hint } from "../components/auth/AuthColumn";
import { CurrentPasswordField } from "../components/auth/CurrentPasswordField";
import { canSaveNewPassword, NewPasswordFields } from "../components/auth/NewPasswordFields";
import { useDialog } from "../components/dialogs/DialogProvider";
import { setPassword } from "../lib/auth/authApi";
import { useAuth } from "../lib/auth/AuthProvider";
import { errorText } from "../lib/auth/errorText";
import { reviewKeysAfterReset } from "../lib/auth/keysAfterReset";
import { useLinkSignIn, type LinkKind } from "../lib/auth/linkSignIn";

// Long enough to read "密码已重置 ✓" before the rooms open.
export const RESET_DONE_DELAY_MS = 1200;

type Stage =
  | { kind: "verifying" }
  | { kind: "ready" }
  | { kind: "saving" }
  | { kind: "done" }
  | { kind: "error"; message: string };

/** Landing page of a reset link: `#/reset-password?session=…`; the link signs the user in. */
export function ResetPasswordPage() {
  const { status, session } = useAuth();
  const { confirm } = useDialog();
  const linkSignIn = useLinkSignIn(confirm);
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const linkToken = params.get("session") ?? "";
  const [current, setCurrent] = useState("");
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  // The session that this page's link opened.
  const [linked, setLinked] = useState<{ token: string; session: string; kind: LinkKind } | null>(null);
  // The check reruns whenever the link token, the status or the session change; its outcome and
  // any later stage belong to that combination, so a change starts from the check again.
  const checkKey = `${linkToken}\n${status}\n${session ?? ""}`;
  const [checked, setChecked] = useState<{ key: string; stage: Stage } | null>(null);
  const [submitted, setSubmitted] = useState<{ key: string; stage: Stage } | null>(null);
  const fromLink = linked !== null && linked.token === linkToken && linked.session === session;
  const linkIsSession = status === "authenticated" && (session === linkToken || fromLink);
  // Right after a reset link the new password needs no old one; any other session must give it.
  const needsCurrent = !(fromLink && linked.kind === "reset");

  let stage: Stage;
  if (submitted?.key === checkKey) stage = submitted.stage;
  else if (!linkToken) stage = { kind: "error", message: "链接缺少 session 参数" };
  else if (linkIsSession) stage = { kind: "ready" };
  else stage = checked?.key === checkKey ? checked.stage : { kind: "verifying" };
  const setStage = (next: Stage) => setSubmitted({ key: checkKey, stage: next });

  useEffect(() => {
    // Whether another account is signed in is known only once the start-up check has ended.
    if (!linkToken || linkIsSession || status === "loading") return;
    let live = true;
    const key = `${linkToken}\n${status}\n${session ?? ""}`;
    linkSignIn(linkToken).then(
      (outcome) => {
        if (!live) return;
        // The user kept the account already signed in.
        if (!outcome.signedIn) return navigate("/rooms", { replace: true });
        setLinked({ token: linkToken, session: outcome.session, kind: outcome.kind });
        setChecked({ key, stage: { kind: "ready" } });
        if (outcome.kind === "reset") void reviewKeysAfterReset(outcome.session, outcome.user.id, confirm);
      },
      (err: unknown) =>
        live && setChecked({ key, stage: { kind: "error", message: err instanceof Error ? err.message : "未知错误" } }),
    );
    return () => {
      live = false;
    };
  }, [linkToken, status, session, linkIsSession, linkSignIn, navigate, confirm]);

  useEffect(() => {
    if (stage.kind !== "done") return;
    const timer = setTimeout(() => navigate("/rooms", { replace: true }), RESET_DONE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [stage.kind, navigate]);

  if (!linkToken && status !== "authenticated") return <Navigate to="/" replace />;

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    if (first !== second) {
      setStage({ kind: "error", message: "两次输入不一致" });
      return;
    }
    if (!session) {
      setStage({ kind: "error", message: "会话失效，请重新申请重置邮件" });
      return;
    }
    setStage({ kind: "saving" });
    try {
      await setPassword(session, first, needsCurrent ? current : undefined);
      setStage({ kind: "done" });
    } catch (err) {
      setStage({ kind: "error", message: errorText(err) });
    }
  };

  if (stage.kind === "verifying") {
    return (
      <AuthColumn>
        <h1>正在校验重置链接…</h1>
        <p className="auth-muted">请稍候。</p>
      </AuthColumn>
    );
  }
  if (stage.kind === "done") {
    return (
      <AuthColumn>
        <h1>密码已重置 ✓</h1>
        <p className="auth-muted">下次可用新密码登录。即将进入 Rooms…</p>
      </AuthColumn>
    );
  }
  if (stage.kind === "error" && !session) {
    return (
      <AuthColumn>
        <h1>无法重置</h1>
        <Hint tone="error">{stage.message}</Hint>
        <div className="auth-actions" style={{ marginTop: 16 }}>
          <button type="button" className="btn btn-primary" onClick={() => navigate("/forgot-password", { replace: true })}>
            重新申请重置邮件
          </button>
          <button type="button" className="btn" onClick={() => navigate("/", { replace: true })}>
            返回登录
          </button>
        </div>
      </AuthColumn>
    );
  }
  const saving = stage.kind === "saving";
  return (
    <AuthColumn>
      <h1>设置新密码</h1>
      <p className="auth-muted">新密码至少 8 字符，必须同时包含字母与数字。</p>
      <form className="auth-form" onSubmit={onSubmit}>
        {needsCurrent && <CurrentPasswordField value={current} disabled={saving} onChange={setCurrent} />}
        <NewPasswordFields first={first} second={second} disabled={saving} onFirst={setFirst} onSecond={setSecond} />
        <div className="auth-actions">
          <button type="submit" className="btn btn-primary" disabled={saving || !canSaveNewPassword(first, second)}>
            {saving ? "保存中…" : "保存新密码"}
          </button>
        </div>
      </form>
      {stage.kind === "error" && <Hint tone="error">{stage.message}</Hint>}
    </AuthColumn>
  );
}
