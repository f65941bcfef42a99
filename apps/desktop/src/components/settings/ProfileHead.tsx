import { useRef, useState, type ChangeEvent } from "react";
import { useDialog } from "../dialogs/DialogProvider";
import { Avatar } from "../messages/Avatar";
import { deleteMyAvatar, uploadMyAvatar } from "../../lib/auth/authApi";
import type { AuthUser } from "../../lib/auth/authTypes";
import { fileToAvatarDataUrl } from "../../lib/conversation/fileToAvatarDataUrl";
import { panelErrorText } from "./panelErrors";

interface Props {
  user: AuthUser;
  session: string;
  setUser: (u: AuthUser) => void;
}

/** The picture, nickname and address at the top of the panel, with picture upload and removal. */
export function ProfileHead({ user, session, setUser }: Props) {
  const { alert, confirm } = useDialog();
  const [saving, setSaving] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const openPicker = () => picker.current?.click();

  const onPick = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = ""; // the same file can be picked again
    if (!file) return;
    setSaving(true);
    try {
      setUser(await uploadMyAvatar(session, await fileToAvatarDataUrl(file)));
    } catch (err) {
      void alert({ title: "上传失败", message: panelErrorText(err) });
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    const ok = await confirm({
      title: "移除头像",
      message: "确认移除？将回到首字母默认头像。",
      confirmLabel: "移除",
      variant: "danger",
    });
    if (!ok) return;
    setSaving(true);
    try {
      setUser(await deleteMyAvatar(session));
    } catch (err) {
      void alert({ title: "移除失败", message: panelErrorText(err) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="profile-head">
      <div className="profile-avatar">
        <Avatar seed={user.email} label={user.display_name || user.email} size={64} src={user.avatar_url} />
        <button
          type="button"
          className="avatar-edit"
          title="更换头像"
          aria-label="更换头像"
          disabled={saving}
          onClick={openPicker}
        >
          {saving ? "…" : "✎"}
        </button>
      </div>
      <div className="profile-text">
        <div className="profile-name">{user.display_name || "未设昵称"}</div>
        <div className="muted">{user.email}</div>
        <div className="profile-links">
          <button type="button" className="link" disabled={saving} onClick={openPicker}>
            上传头像
          </button>
          {user.avatar_url && (
            <button type="button" className="link link-danger" disabled={saving} onClick={() => void remove()}>
              移除
            </button>
          )}
        </div>
      </div>
      <input
        ref={picker}
        type="file"
        accept="image/*"
        hidden
        data-testid="avatar-picker"
        onChange={(e) => void onPick(e)}
      />
    </div>
  );
}
