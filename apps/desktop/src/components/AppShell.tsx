import { NavLink, Outlet } from "react-router";
import { useAuth } from "../lib/auth/AuthProvider";
import { ThemeToggle } from "./ThemeToggle";
import { UserChip } from "./UserChip";

export function AppShell() {
  const { status } = useAuth();
  const signedIn = status === "authenticated";
  return (
    <div className="app-shell">
      <header className="topbar">
        {/* A plain link out of the routed client, to the origin's root. The icon's address is
            relative: the web build is served under /app/, where /favicon.png does not exist. */}
        <a className="brand" href="/" title="返回 Tessary 官网">
          <img src="favicon.png?v=2" alt="" width={32} height={32} />
          <span>Tessary_</span>
        </a>
        <nav className="topbar-links">
          {signedIn ? (
            <NavLink to="/rooms" className={({ isActive }) => (isActive ? "active" : "")}>
              Rooms
            </NavLink>
          ) : (
            <NavLink to="/" end className={({ isActive }) => (isActive ? "active" : "")}>
              登录
            </NavLink>
          )}
        </nav>
        <div className="topbar-spacer" />
        <ThemeToggle />
        {signedIn && <UserChip />}
      </header>
      <main className="app-main">
        <Outlet />
      </main>
    </div>
  );
}
