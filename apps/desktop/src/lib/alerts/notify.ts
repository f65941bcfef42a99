import { isDesktopShell } from "../agentHost";
import { getRoomNotifyMode } from "./roomModes";
import { getSoundPref, playSound } from "./sounds";

export interface NotifyInput {
  roomId: string;
  title: string;
  body: string;
  mentionedMe?: boolean;
}

export type NotifyPermission = "granted" | "denied" | "default";

// Relative, like the top bar's logo: the web build lives under /app/.
const NOTIFICATION_ICON = "favicon.png?v=2";

function notificationApi(): typeof Notification | null {
  return typeof Notification === "undefined" ? null : Notification;
}

function clientVisible(): boolean {
  if (typeof document === "undefined") return true;
  if (document.visibilityState !== "visible") return false;
  // A desktop window behind other windows still counts as shown, so in the desktop app the
  // conversation is only on screen while its window has the focus.
  return !isDesktopShell() || document.hasFocus();
}

export async function maybeNotify(input: NotifyInput): Promise<void> {
  const mode = getRoomNotifyMode(input.roomId);
  if (mode === "muted") return;
  if (mode === "mentions" && !input.mentionedMe) return;
  if (!clientVisible()) {
    const api = notificationApi();
    if (api && api.permission === "granted") {
      try {
        // The room tag makes a newer alert of the same room replace the older one.
        const shown = new api(input.title, { body: input.body, icon: NOTIFICATION_ICON, tag: `tessary-${input.roomId}` });
        shown.onclick = () => {
          window.focus();
          shown.close();
        };
      } catch {
        // Some platforms only allow notifications from a service worker; the sound still plays.
      }
    }
  }
  await playSound(getSoundPref());
}

export async function requestNotifyPermission(): Promise<NotifyPermission> {
  const api = notificationApi();
  if (!api) return "denied";
  if (api.permission === "granted" || api.permission === "denied") return api.permission;
  try {
    return await api.requestPermission();
  } catch {
    return "denied";
  }
}

export function textMentions(
  text: string,
  username?: string | null,
  displayName?: string | null,
  id?: string | null,
): boolean {
  const lower = text.toLowerCase();
  return [username, displayName, id].some((name) => !!name && lower.includes(`@${name.toLowerCase()}`));
}
