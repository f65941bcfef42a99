import type { ReactNode } from "react";
import { Navigate } from "react-router";
import { useAuth } from "../lib/auth/AuthProvider";

export function RequireAuth({ children }: { children: ReactNode }) {
  const { status } = useAuth();
  if (status === "loading") return <div className="gate-wait">校验登录态…</div>;
  // Replace, so the protected address does not stay in the back history.
  if (status === "anonymous") return <Navigate to="/" replace />;
  return <>{children}</>;
}
