// Files picked in the composer become attachments; received attachments are checked before drawing.
import type { ChatAttachment } from "../room/types";

export type AttachmentKind = ChatAttachment["kind"];

const HTML_NAME = /\.(html|htm|xhtml)$/i;

/** The kind and MIME type a picked file travels as, or null when it is not sent. */
export function classifyFile(name: string, mime: string): { kind: AttachmentKind; mime: string } | null {
  if (mime.startsWith("image/")) return { kind: "image", mime };
  if (mime.startsWith("audio/")) return { kind: "audio", mime };
  if (mime === "text/html" || HTML_NAME.test(name)) return { kind: "html", mime: "text/html" };
  return null;
}

/** Replaces the media type of a data URL (a file without a type reads as application/octet-stream). */
export function withMediaType(dataUrl: string, mime: string): string {
  const comma = dataUrl.indexOf(",");
  if (!dataUrl.startsWith("data:") || comma < 0) return dataUrl;
  const params = dataUrl.slice(5, comma).split(";").slice(1);
  return `data:${[mime, ...params].join(";")}${dataUrl.slice(comma)}`;
}

/** Media types a received attachment's data URL may carry for each kind. */
const SAFE_TYPE: Record<AttachmentKind, RegExp> = {
  // SVG can carry script; shown through <img> it cannot run, and it is still an image.
  image: /^image\/[\w.+-]+$/i,
  // Recorders label clips as audio/* or as video/webm (audio-only WebM).
  audio: /^(audio\/[\w.+-]+|video\/webm)$/i,
  html: /^text\/html$/i,
};

/**
 * The data URL to draw for a received attachment, or null when it is not a data URL of its
 * kind: a peer could otherwise point the download link or the frame at any address.
 * HTML is always relabelled text/html so the sandboxed frame renders it instead of downloading.
 */
export function safeAttachmentUrl(a: { kind: string; dataUrl?: unknown }): string | null {
  if (typeof a.dataUrl !== "string" || !a.dataUrl.startsWith("data:")) return null;
  const comma = a.dataUrl.indexOf(",");
  if (comma < 0) return null;
  const type = a.dataUrl.slice(5, comma).split(";")[0]!.trim();
  if (a.kind === "html") return withMediaType(a.dataUrl, "text/html");
  const rule = SAFE_TYPE[a.kind as AttachmentKind];
  return rule && rule.test(type) ? a.dataUrl : null;
}
