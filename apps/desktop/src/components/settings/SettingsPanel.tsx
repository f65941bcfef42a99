import type { ReactNode } from "react";
import { useDialog } from "../dialogs/DialogProvider";
import { useAuth } from "../../lib/auth/AuthProvider";
import "../../styles/settings.css";
import { AccountSection } from "./AccountSection";
import { AdapterConfigSection } from "./AdapterConfigSection";
import { BuildFoot } from "./BuildFoot";
import { CredentialStoreNotice } from "./CredentialStoreNotice";
import { DeviceKeysSection } from "./DeviceKeysSection";
import { PasswordSection } from "./PasswordSection";
import { ProfileHead } from "./ProfileHead";
import { SoundSection } from "./SoundSection";

interface Props {
  /** Present in the modal: shows the close button, and signing out also closes. */
  onClose?: () => void;
}

/** Account and local set-up of the signed-in user. */
export function SettingsPanel({ onClose }: Props) {
  const { user, session, setUser, signOut } = useAuth();
  const { confirm } = useDialog();

  const head = onClose && (
    <div className="settings-modal-head">
      <span className="settings-modal-title">账号设置</span>
      <button type="button" className="settings-close" aria-label="关闭" onClick={onClose}>
        ×
      </button>
    </div>
  );

  if (!user || !session) {
    return (
      <>
        {head}
        <div className="settings-body">
          <p className="muted">请先登录。</p>
        </div>
      </>
    );
  }

  const leave = async () => {
    const ok = await confirm({ title: "退出登录", message: "确认退出当前账号？", confirmLabel: "退出", variant: "danger" });
    if (!ok) return;
    await signOut();
    onClose?.();
  };

  return (
    <>
      {head}
      <div className="settings-body">
        <ProfileHead user={user} session={session} setUser={setUser} />
        <Section title="账号">
          <AccountSection user={user} session={session} setUser={setUser} />
        </Section>
        <Section title="密码">
          <PasswordSection session={session} />
        </Section>
        <Section title="AI 模型 (Agent Host)">
          <AdapterConfigSection />
        </Section>
        <Section title="通知铃声">
          <SoundSection />
        </Section>
        <Section title="本机签名设备">
          <DeviceKeysSection session={session} />
        </Section>
        <CredentialStoreNotice />
        <section className="settings-section">
          <button type="button" className="btn" onClick={() => void leave()}>
            退出登录
          </button>
        </section>
        <BuildFoot />
      </div>
    </>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="settings-section">
      <h3 className="settings-section-title">{title}</h3>
      {children}
    </section>
  );
}
