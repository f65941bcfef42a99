import { useState, type FormEvent } from "react";
import { Navigate, useNavigate } from "react-router";
import { AuthColumn, Hint } from "../components/auth/AuthColumn";
import { CurrentPasswordField } from "../components/auth/CurrentPasswordField";
import { canSaveNewPassword, NewPasswordFields } from "../components/auth/NewPasswordFields";
import { setPassword } from "../lib/auth/authApi";
import { useAuth } from "../lib/auth/AuthProvider";
import { errorText } from "../lib/auth/errorText";

/** Reached only by its address; checks the session itself. */
export function ChangePasswordPage() {
  const { status, session } = useAuth();
  const navigate = useNavigate();
  const [current, setCurrent] = useState("");
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState(false);

  if (status === "loading") return <div className="gate-wait">校验登录态…</div>;
  if (status === "anonymous" || !session) return <Navigate to="/" replace />;

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    if (first !== second) {
      setError("两次输入不一致");
      return;
    }
    setBusy(true);
    setError("");
    try {
      await setPassword(session, first, current);
      setSaved(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthColumn>
      <h1>修改密码</h1>
      <p className="auth-muted">新密码至少 8 字符，必须同时包含字母与数字。</p>
      {saved ? (
        <>
          <Hint tone="good">✓ 密码已更新。下次登录可用邮箱+新密码进入。</Hint>
          <div className="auth-actions" style={{ marginTop: 16 }}>
            <button type="button" className="btn btn-primary" onClick={() => navigate("/rooms")}>
              返回 Rooms
            </button>
          </div>
        </>
      ) : (
        <form className="auth-form" onSubmit={onSubmit}>
          <CurrentPasswordField value={current} disabled={busy} onChange={setCurrent} />
          <NewPasswordFields first={first} second={second} disabled={busy} onFirst={setFirst} onSecond={setSecond} />
          <div className="auth-actions">
            <button type="submit" className="btn btn-primary" disabled={busy || !canSaveNewPassword(first, second)}>
              {busy ? "保存中…" : "保存"}
            </button>
            <button type="button" className="btn" disabled={busy} onClick={() => navigate(-1)}>
              取消
            </button>
          </div>
          {error && <Hint tone="error">{error}</Hint>}
        </form>
      )}
    </AuthColumn>
  );
}
