import { useState } from "react";
import type { AuthUser } from "../lib/auth/AuthProvider";
import { useAuth } from "../lib/auth/AuthProvider";
import { lazyView } from "./lazyView";
import { Avatar } from "./messages/Avatar";
import "../styles/auth.css";

// The settings are fetched when first opened; they are not part of the first screen.
const SettingsModal = lazyView(() => import("./settings/SettingsModal").then((m) => m.SettingsModal), null);

// Avatar size in the top bar.
const CHIP_AVATAR_PX = 24;

/** The chip's label: the nickname when set, otherwise the e-mail address. */
export function chipLabel(user: AuthUser): string {
  return user.display_name ? user.display_name : user.email;
}

/** The user in the top bar, with a menu leading to the account settings. */
export function UserChip() {
  const { user } = useAuth();
  const [menuOpen, setMenuOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  if (!user) return null;
  const label = chipLabel(user);
  return (
    <div className="user-chip">
      <button
        type="button"
        className="user-chip-button"
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((o) => !o)}
      >
        <Avatar seed={user.email} label={label} size={CHIP_AVATAR_PX} src={user.avatar_url} />
        <span className="user-chip-label">{label}</span>
        <span className="user-chip-caret">▾</span>
      </button>
      {menuOpen && (
        <>
          <div className="user-chip-layer" onClick={() => setMenuOpen(false)} />
          <div className="user-chip-menu" role="menu">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenuOpen(false);
                setSettingsOpen(true);
              }}
            >
              账号设置
            </button>
          </div>
        </>
      )}
      {settingsOpen && <SettingsModal onClose={() => setSettingsOpen(false)} />}
    </div>
  );
}
