import { useEffect, useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { useAuth } from "../../lib/auth/AuthProvider";
import { errorText } from "../../lib/auth/errorText";
import { readRememberedEmail, readRememberedPassword, saveRememberedLogin } from "../../lib/auth/rememberedLogin";
import { EMAIL_PLACEHOLDER, Hint } from "./AuthColumn";

// The service's own minimum; the form refuses shorter typed passwords before asking.
const MIN_PASSWORD_CHARS = 8;

type Mode = "login" | "signup";

/** The password tab of the sign-in page; on success the page leaves by itself. */
export function PasswordForm() {
  const { signInWithPassword, signUpWithPassword } = useAuth();
  const navigate = useNavigate();
  const [initialEmail] = useState(readRememberedEmail);
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const [rememberEmail, setRememberEmail] = useState(initialEmail !== "");
  const [rememberPassword, setRememberPassword] = useState(false);
  const [mode, setMode] = useState<Mode>("login");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const typed = useRef(false);

  // The remembered password comes from the credential store, which answers asynchronously.
  useEffect(() => {
    let live = true;
    void readRememberedPassword().then((saved) => {
      if (!live || !saved || typed.current) return;
      setPassword(saved);
      setRememberPassword(true);
    });
    return () => {
      live = false;
    };
  }, []);

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    const address = email.trim();
    if (!address || !password || busy) return;
    setBusy(true);
    setError("");
    try {
      if (mode === "login") await signInWithPassword(address, password);
      else await signUpWithPassword(address, password);
      await saveRememberedLogin(address, password, rememberEmail, rememberPassword);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const submitLabel = mode === "login" ? (busy ? "登录中…" : "登录") : busy ? "注册中…" : "注册";

  return (
    <form className="auth-form" onSubmit={onSubmit}>
      <label className="auth-row">
        邮箱
        <input
          className="auth-input"
          type="email"
          required
          autoFocus
          autoComplete="username"
          placeholder={EMAIL_PLACEHOLDER}
          value={email}
          disabled={busy}
          onChange={(e) => setEmail(e.target.value)}
        />
      </label>
      <label className="auth-row">
        <span>
          密码 {mode === "signup" && <small>（≥ 8 字符，含字母+数字）</small>}
        </span>
        <input
          className="auth-input"
          type="password"
          required
          minLength={MIN_PASSWORD_CHARS}
          autoComplete={mode === "login" ? "current-password" : "new-password"}
          value={password}
          disabled={busy}
          onChange={(e) => {
            typed.current = true;
            setPassword(e.target.value);
          }}
        />
      </label>
      <div className="auth-checks">
        <label>
          <input
            type="checkbox"
            checked={rememberEmail}
            disabled={busy}
            onChange={(e) => {
              setRememberEmail(e.target.checked);
              if (!e.target.checked) setRememberPassword(false);
            }}
          />
          记住账号
        </label>
        <label>
          <input
            type="checkbox"
            checked={rememberPassword}
            disabled={busy}
            onChange={(e) => {
              setRememberPassword(e.target.checked);
              if (e.target.checked) setRememberEmail(true);
            }}
          />
          记住密码
        </label>
      </div>
      <div className="auth-actions">
        <button type="submit" className="btn btn-primary" disabled={busy || !email.trim() || !password}>
          {submitLabel}
        </button>
        <button
          type="button"
          className="btn btn-quiet"
          disabled={busy}
          onClick={() => {
            setMode(mode === "login" ? "signup" : "login");
            setError("");
          }}
        >
          {mode === "login" ? "还没账号？立刻注册 →" : "← 已有账号？登录"}
        </button>
        {mode === "login" && (
          <button type="button" className="btn-link" disabled={busy} onClick={() => navigate("/forgot-password")}>
            忘记密码？
          </button>
        )}
      </div>
      {error && <Hint tone="error">{error}</Hint>}
    </form>
  );
}
