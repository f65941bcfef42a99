import { Link } from "react-router";
import { AuthColumn } from "../components/auth/AuthColumn";
import { EmailLinkForm } from "../components/auth/EmailLinkForm";
import { requestPasswordReset } from "../lib/auth/authApi";

export function ForgotPasswordPage() {
  return (
    <AuthColumn>
      <h1>找回密码</h1>
      <p className="auth-muted">
        输入你的注册邮箱，我们会发一封含"重置密码"链接的邮件。 点击链接后直接进入设置新密码页面。
      </p>
      <EmailLinkForm
        submitLabel="发送重置邮件"
        send={requestPasswordReset}
        sentNotice={(email) => (
          <>
            📧 已发送重置链接到 <code>{email}</code>。 10 分钟内点击邮件里的链接，进入设置新密码页面。
          </>
        )}
      />
      <p>
        <Link to="/" className="btn-link">
          返回登录
        </Link>
      </p>
    </AuthColumn>
  );
}
