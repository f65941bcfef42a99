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

function isUtf8(bytes: Uint8Array): boolean {
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

function dataUrlBytes(header: string, payload: string): Uint8Array | null {
  try {
    if (header.split(";").includes("base64")) return Uint8Array.from(atob(payload), (c) => c.charCodeAt(0));
    return new TextEncoder().encode(decodeURIComponent(payload));
  } catch {
    return null;
  }
}

/**
 * An HTML data URL labelled text/html. Without a charset the frame would read the bytes as
 * Latin-1, garbling every Chinese character: a file that is valid UTF-8 is labelled so; any
 * other file keeps no label and its own <meta charset> decides.
 */
export function htmlDataUrl(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  const header = dataUrl.slice(5, comma);
  const params = header.split(";").slice(1);
  const hasCharset = params.some((p) => p.trim().toLowerCase().startsWith("charset="));
  const bytes = hasCharset ? null : dataUrlBytes(header, dataUrl.slice(comma + 1));
  const label = bytes && isUtf8(bytes) ? "text/html;charset=utf-8" : "text/html";
  return withMediaType(dataUrl, label);
}

/**
 * The data URL to draw for a received attachment, or null when it is not a data URL of its
 * kind: a peer could otherwise point the download link or the frame at any address.
 * HTML is always relabelled text/html so the sandboxed frame renders it instead of downloading.
 * Decoding is work in proportion to the file: callers keep the result while the attachment stays.
 */
export function safeAttachmentUrl(a: { kind: string; dataUrl?: unknown }): string | null {
  if (typeof a.dataUrl !== "string" || !a.dataUrl.startsWith("data:")) return null;
  const comma = a.dataUrl.indexOf(",");
  if (comma < 0) return null;
  const type = a.dataUrl.slice(5, comma).split(";")[0]!.trim();
  if (a.kind === "html") return htmlDataUrl(a.dataUrl);
  const rule = SAFE_TYPE[a.kind as AttachmentKind];
  return rule && rule.test(type) ? a.dataUrl : null;
}
