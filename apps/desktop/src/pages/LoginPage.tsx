import { useState } from "react";
import { AuthColumn } from "../components/auth/AuthColumn";
import { EmailLinkForm } from "../components/auth/EmailLinkForm";
import { PasswordForm } from "../components/auth/PasswordForm";
import { requestMagicLink } from "../lib/auth/authApi";

type Tab = "password" | "link";

export function LoginPage() {
  const [tab, setTab] = useState<Tab>("password");

  return (
    <AuthColumn>
      <h1>欢迎回到 Tessary</h1>
      <div className="auth-tabs" role="tablist">
        <button type="button" role="tab" className="auth-tab" aria-selected={tab === "password"} onClick={() => setTab("password")}>
          密码登录
        </button>
        <button type="button" role="tab" className="auth-tab" aria-selected={tab === "link"} onClick={() => setTab("link")}>
          Magic link
        </button>
      </div>
      {/* Each tab mounts afresh: switching discards the other tab's form state. */}
      {tab === "password" ? (
        <PasswordForm />
      ) : (
        <EmailLinkForm
          submitLabel="发送登录链接"
          send={requestMagicLink}
          sentNotice={(email) => (
            <>
              📧 已发送链接到 <code>{email}</code>，请查收邮件并在 10 分钟内点击。
            </>
          )}
        />
      )}
    </AuthColumn>
  );
}
