// Reads a picked file whole, as a base64 data URL.

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("unreadable")));
    reader.onerror = () => reject(reader.error ?? new Error("unreadable"));
    reader.readAsDataURL(file);
  });
}

/** "voice-" and the ISO time with ":" and "." replaced, e.g. voice-2026-05-27T01-07-54-123Z.webm */
export function voiceClipName(now: Date = new Date()): string {
  return `voice-${now.toISOString().replace(/[:.]/g, "-")}.webm`;
}
