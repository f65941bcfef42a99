import type { ReactNode } from "react";
import { Navigate } from "react-router";
import { useAuth } from "../lib/auth/AuthProvider";
import "../styles/offline.css";

export const OFFLINE_WAIT_TEXT = "无法连接账号服务，正在重试…";
export const OFFLINE_NOTE_TEXT = "离线：暂时无法连接账号服务，恢复后会自动重新检查登录。";

export function RequireAuth({ children }: { children: ReactNode }) {
  const { status, offline } = useAuth();
  if (status === "loading") return <div className="gate-wait">{offline ? OFFLINE_WAIT_TEXT : "校验登录态…"}</div>;
  // Replace, so the protected address does not stay in the back history.
  if (status === "anonymous") return <Navigate to="/" replace />;
  return (
    <>
      {offline && (
        <div className="offline-note" role="status">
          {OFFLINE_NOTE_TEXT}
        </div>
      )}
      {children}
    </>
  );
}
