import { useState } from "react";
import { useDialog } from "../dialogs/DialogProvider";
import { setPassword } from "../../lib/auth/authApi";
import { panelErrorText } from "./panelErrors";

/** Shortest password the panel sends; the service may ask for more. */
const MIN_PASSWORD_CHARS = 8;

/** "密码": set a new password; changing one that exists takes the current one too. */
export function PasswordSection({ session }: { session: string }) {
  const { alert } = useDialog();
  const [editing, setEditing] = useState(false);
  const [current, setCurrent] = useState("");
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const [saving, setSaving] = useState(false);

  const close = () => {
    setCurrent("");
    setFirst("");
    setSecond("");
    setEditing(false);
  };

  const save = async () => {
    if (saving) return;
    if (first.length < MIN_PASSWORD_CHARS) {
      void alert({ title: "密码太短", message: "至少 8 字符" });
      return;
    }
    if (first !== second) {
      void alert({ title: "两次输入不一致", message: "请确认新密码后再保存" });
      return;
    }
    setSaving(true);
    try {
      await setPassword(session, first, current);
      close();
      void alert({ title: "密码已更新", message: "下次登录请使用新密码。" });
    } catch (err) {
      void alert({ title: "保存失败", message: panelErrorText(err) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div>
      <span className="muted">（已设置）</span>{" "}
      <button type="button" className="link" onClick={() => setEditing(true)}>
        修改
      </button>
      {editing && (
        <div className="settings-editor settings-editor-column">
          <input
            className="settings-input"
            type="password"
            aria-label="当前密码"
            autoComplete="current-password"
            placeholder="当前密码（未设置过可留空）"
            value={current}
            onChange={(e) => setCurrent(e.target.value)}
          />
          <input
            className="settings-input"
            type="password"
            aria-label="新密码"
            autoComplete="new-password"
            placeholder="新密码 (≥ 8 字符)"
            autoFocus
            value={first}
            onChange={(e) => setFirst(e.target.value)}
          />
          <input
            className="settings-input"
            type="password"
            aria-label="确认新密码"
            autoComplete="new-password"
            placeholder="确认新密码"
            value={second}
            onChange={(e) => setSecond(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              e.preventDefault();
              void save();
            }}
          />
          <div className="settings-row-buttons">
            <button type="button" className="btn btn-primary" disabled={saving} onClick={() => void save()}>
              {saving ? "保存中…" : "更新密码"}
            </button>
            <button type="button" className="btn" disabled={saving} onClick={close}>
              取消
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
