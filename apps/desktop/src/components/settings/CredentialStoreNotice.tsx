import { useEffect, useState } from "react";
import { credentialStoreStatus, type CredentialStoreStatus } from "../../lib/credentialStore";

/**
 * The security section, shown only when the desktop shell keeps secrets in its owner-only file
 * instead of the system keyring, so the user knows where they are and why.
 */
export function CredentialStoreNotice() {
  const [status, setStatus] = useState<CredentialStoreStatus | null>(null);
  useEffect(() => {
    let live = true;
    credentialStoreStatus()
      .then((s) => live && setStatus(s))
      .catch(() => live && setStatus(null));
    return () => {
      live = false;
    };
  }, []);
  if (status?.store !== "file") return null;
  return (
    <section className="settings-section">
      <h3 className="settings-section-title">安全</h3>
      <p className="muted">
        系统密钥环无法使用（{status.reason}），登录凭据暂存在本机文件 <code>{status.path}</code>{" "}
        中，只有你的系统账户能读取。密钥环恢复后，凭据会自动移入。
      </p>
    </section>
  );
}
