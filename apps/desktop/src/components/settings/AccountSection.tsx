import { useState, type KeyboardEvent } from "react";
import { useDialog } from "../dialogs/DialogProvider";
import { setMyUsername, updateMyProfile } from "../../lib/auth/authApi";
import type { AuthUser } from "../../lib/auth/authTypes";
import { validateUsernameClient } from "../../lib/auth/username";
import { panelErrorText } from "./panelErrors";
import { useHandleCheck, type HandleStatus } from "./useHandleCheck";

/** An inline editor's keys: Enter saves, Escape leaves the editor. */
function editorKeys(save: () => Promise<void>, leave: () => void) {
  return (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void save();
    } else if (e.key === "Escape") leave();
  };
}

// The service's limits, enforced by the inputs too.
const NICKNAME_MAX_CHARS = 32;
const HANDLE_MAX_CHARS = 20;

interface Props {
  user: AuthUser;
  session: string;
  setUser: (u: AuthUser) => void;
}

/** "账号": nickname, handle and e-mail address. */
export function AccountSection({ user, session, setUser }: Props) {
  return (
    <dl className="settings-list">
      <NicknameRow user={user} session={session} setUser={setUser} />
      <HandleRow user={user} session={session} setUser={setUser} />
      <dt>邮箱</dt>
      <dd>{user.email}</dd>
    </dl>
  );
}

function NicknameRow({ user, session, setUser }: Props) {
  const { alert } = useDialog();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);

  const save = async () => {
    if (saving) return;
    setSaving(true);
    try {
      const trimmed = text.trim();
      setUser(await updateMyProfile(session, trimmed === "" ? null : trimmed));
      setEditing(false);
    } catch (err) {
      void alert({ title: "保存失败", message: panelErrorText(err) });
    } finally {
      setSaving(false);
    }
  };

  const onKey = editorKeys(save, () => setEditing(false));

  return (
    <>
      <dt>昵称</dt>
      <dd>
        {user.display_name ? user.display_name : <span className="muted">（未设置）</span>}{" "}
        <button
          type="button"
          className="link"
          onClick={() => {
            setText(user.display_name ?? "");
            setEditing(true);
          }}
        >
          编辑
        </button>
        {editing && (
          <div className="settings-editor">
            <input
              className="settings-input"
              aria-label="昵称"
              value={text}
              maxLength={NICKNAME_MAX_CHARS}
              placeholder="2-32 字"
              autoFocus
              onChange={(e) => setText(e.target.value)}
              onKeyDown={onKey}
            />
            <button type="button" className="btn btn-primary" disabled={saving} onClick={() => void save()}>
              {saving ? "保存中…" : "保存"}
            </button>
            <button type="button" className="btn" disabled={saving} onClick={() => setEditing(false)}>
              取消
            </button>
          </div>
        )}
      </dd>
    </>
  );
}

const IDLE_HINT = "字母开头, 6-20 字符 · 仅字母 / 数字 / 下划线 / 短横线 · 全站唯一";

function handleHint(status: HandleStatus) {
  switch (status.kind) {
    case "checking":
      return <div className="settings-hint muted">检查中…</div>;
    case "ok":
      return <div className="settings-hint good">✓ 可用</div>;
    case "bad":
      return <div className="settings-hint bad">{status.message}</div>;
    case "idle":
      return <div className="settings-hint muted">{IDLE_HINT}</div>;
  }
}

function HandleRow({ user, session, setUser }: Props) {
  const { alert } = useDialog();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const status = useHandleCheck({ open: editing, text, current: user.username });

  const save = async () => {
    if (saving || status.kind !== "ok") return;
    const handle = text.trim();
    if (validateUsernameClient(handle) !== null) return; // the hint already shows why
    setSaving(true);
    try {
      setUser(await setMyUsername(session, handle));
      setEditing(false);
    } catch (err) {
      void alert({ title: "保存失败", message: panelErrorText(err) });
    } finally {
      setSaving(false);
    }
  };

  const onKey = editorKeys(save, () => setEditing(false));

  return (
    <>
      <dt>微信号</dt>
      <dd>
        <code>@{user.username ?? "未设置"}</code>{" "}
        <button
          type="button"
          className="link"
          onClick={() => {
            setText(user.username ?? "");
            setEditing(true);
          }}
        >
          编辑
        </button>
        {editing && (
          <>
            <div className="settings-editor">
              <input
                className="settings-input"
                aria-label="微信号"
                value={text}
                maxLength={HANDLE_MAX_CHARS}
                placeholder="6-20 字符 · 字母开头"
                autoFocus
                spellCheck={false}
                onChange={(e) => setText(e.target.value)}
                onKeyDown={onKey}
              />
              <button
                type="button"
                className="btn btn-primary"
                disabled={saving || status.kind !== "ok"}
                onClick={() => void save()}
              >
                {saving ? "保存中…" : "保存"}
              </button>
              <button type="button" className="btn" disabled={saving} onClick={() => setEditing(false)}>
                取消
              </button>
            </div>
            {handleHint(status)}
          </>
        )}
      </dd>
    </>
  );
}
