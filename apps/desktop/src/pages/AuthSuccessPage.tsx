import { useEffect, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { AuthColumn } from "../components/auth/AuthColumn";
import { useDialog } from "../components/dialogs/DialogProvider";
import { useAuth } from "../lib/auth/AuthProvider";
import { useLinkSignIn } from "../lib/auth/linkSignIn";
import { afterSignInPath } from "../lib/auth/pendingInvite";

// A short pause on the landing page so the sign-in is seen to happen before leaving.
export const AUTH_SUCCESS_DELAY_MS = 400;

/** Landing page of an e-mailed sign-in link: `#/auth-success?session=…`. */
export function AuthSuccessPage() {
  const { status } = useAuth();
  const { confirm } = useDialog();
  const linkSignIn = useLinkSignIn(confirm);
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const token = params.get("session") ?? "";
  // A failure belongs to the token it happened with; a new token starts over.
  const [failed, setFailed] = useState<{ token: string; message: string } | null>(null);
  const failure = !token ? "缺少 session 参数" : failed?.token === token ? failed.message : null;

  useEffect(() => {
    // Whether another account is signed in is known only once the start-up check has ended.
    if (!token || status === "loading") return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    linkSignIn(token).then(
      (outcome) => {
        if (!live) return;
        // The user kept the account already signed in.
        if (!outcome.signedIn) return navigate("/rooms", { replace: true });
        const next = afterSignInPath();
        timer = setTimeout(() => navigate(next, { replace: true }), AUTH_SUCCESS_DELAY_MS);
      },
      (err: unknown) => {
        // The full message here, so a refusal reads "auth api 401: …".
        if (live) setFailed({ token, message: err instanceof Error ? err.message : "未知错误" });
      },
    );
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [token, status, linkSignIn, navigate]);

  return (
    <AuthColumn>
      {failure === null ? (
        <>
          <h1>正在进入 Tessary …</h1>
          <p className="auth-muted">校验 session，马上就好。</p>
        </>
      ) : (
        <>
          <h1>登录失败</h1>
          <p className="auth-muted">{failure}</p>
          <button type="button" className="btn btn-primary" onClick={() => navigate("/", { replace: true })}>
            返回登录
          </button>
        </>
      )}
    </AuthColumn>
  );
}
