import { useState, type FormEvent, type ReactNode } from "react";
import { errorText } from "../../lib/auth/errorText";
import { EMAIL_PLACEHOLDER, Hint } from "./AuthColumn";

type Stage = { kind: "idle" } | { kind: "submitting" } | { kind: "sent"; email: string } | { kind: "error"; message: string };

interface Props {
  submitLabel: string;
  /** Sends the e-mail; a failure is shown as "发送失败：" and its text. */
  send: (email: string) => Promise<unknown>;
  /** The notice once the link went out to `email`. */
  sentNotice: (email: string) => ReactNode;
}

/** An e-mail field that asks the service to mail a link; final once sent (no resend). */
export function EmailLinkForm({ submitLabel, send, sentNotice }: Props) {
  const [email, setEmail] = useState("");
  const [stage, setStage] = useState<Stage>({ kind: "idle" });
  const locked = stage.kind === "submitting" || stage.kind === "sent";

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = email.trim();
    if (!trimmed || locked) return;
    setStage({ kind: "submitting" });
    try {
      await send(trimmed);
      setStage({ kind: "sent", email: trimmed });
    } catch (err) {
      setStage({ kind: "error", message: errorText(err) });
    }
  };

  return (
    <>
      <form className="auth-form" onSubmit={onSubmit}>
        <label className="auth-row">
          邮箱
          <input
            className="auth-input"
            type="email"
            required
            autoFocus
            autoComplete="email"
            placeholder={EMAIL_PLACEHOLDER}
            value={email}
            disabled={locked}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <div className="auth-actions">
          <button type="submit" className="btn btn-primary" disabled={locked || !email.trim()}>
            {stage.kind === "submitting" ? "发送中…" : stage.kind === "sent" ? "已发送" : submitLabel}
          </button>
        </div>
      </form>
      {stage.kind === "sent" && <Hint tone="good">{sentNotice(stage.email)}</Hint>}
      {stage.kind === "error" && <Hint tone="error">发送失败：{stage.message}</Hint>}
    </>
  );
}
