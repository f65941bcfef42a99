import type { ReactNode } from "react";
import "../../styles/auth.css";

/** The centred column every sign-in and password screen is drawn in. */
export function AuthColumn({ children }: { children: ReactNode }) {
  return (
    <div className="auth-page">
      <div className="auth-column">{children}</div>
    </div>
  );
}

/** A notice below a form; error notices use the theme's error colours. */
export function Hint({ tone, children }: { tone?: "error" | "good"; children: ReactNode }) {
  return (
    <div className={tone ? `auth-hint ${tone}` : "auth-hint"} role={tone === "error" ? "alert" : "status"}>
      {children}
    </div>
  );
}

/** Shared by every form with an e-mail field. */
export const EMAIL_PLACEHOLDER = "you@example.com";
