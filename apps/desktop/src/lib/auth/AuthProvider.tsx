import { createContext, useContext, type ReactNode } from "react";

// Interim session state: reports a signed-out visitor until the account service client lands.
export type AuthStatus = "loading" | "anonymous" | "authenticated";

export interface AuthUser {
  id: string;
  email: string;
  display_name: string | null;
  username: string | null;
  avatar_url: string | null;
}

export interface AuthState {
  status: AuthStatus;
  user: AuthUser | null;
}

const AuthContext = createContext<AuthState>({ status: "anonymous", user: null });

export function AuthProvider({ children }: { children: ReactNode }) {
  return <AuthContext.Provider value={{ status: "anonymous", user: null }}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  return useContext(AuthContext);
}
