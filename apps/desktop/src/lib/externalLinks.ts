// Links that lead out of the client (terminal hyperlinks, HTML attachments) open in the user's
// browser, never inside the client: only web and mail addresses, never script, file or app ones.
import type { DialogApi } from "./dialogApi";

const ALLOWED_SCHEMES = new Set(["http:", "https:", "mailto:"]);

/** The normalised address when `text` is an http, https or mailto link, else null. */
export function externalLinkTarget(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (!ALLOWED_SCHEMES.has(url.protocol)) return null;
  if (url.protocol !== "mailto:" && url.hostname === "") return null;
  return url.href;
}

/**
 * Opens an allowed address outside the client: a new browser tab, or in the desktop app the
 * user's browser (the shell hands every new window with a web address to the desktop).
 */
export function openExternalLink(target: string): void {
  window.open(target, "_blank", "noopener,noreferrer");
}

/** Asks before following a link that another member or an agent wrote. */
export async function askToOpenLink(dialog: DialogApi, text: string): Promise<void> {
  const target = externalLinkTarget(text);
  if (target === null) {
    await dialog.alert({ title: "无法打开链接", message: `只能打开 http、https 和 mailto 链接：\n${text}` });
    return;
  }
  const yes = await dialog.confirm({ title: "打开链接", message: `在浏览器中打开这个链接？\n${target}`, confirmLabel: "打开" });
  if (yes) openExternalLink(target);
}
