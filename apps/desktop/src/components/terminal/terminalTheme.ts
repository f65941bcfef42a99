// Terminal palettes. The terminal keeps its own colours but picks the light or dark set by
// the same rule as the rest of the client: the root's data-theme, else the system preference.
import type { ITheme } from "@xterm/xterm";

const BRIGHT = {
  brightRed: "#fca5a5",
  brightGreen: "#bbf7d0",
  brightYellow: "#fef3c7",
  brightBlue: "#bfdbfe",
  brightMagenta: "#f5d0fe",
  brightCyan: "#cffafe",
  brightWhite: "#f8fafc",
};

export const LIGHT_TERMINAL_THEME: ITheme = {
  background: "#fafafa",
  foreground: "#111",
  cursor: "#111",
  selectionBackground: "#c8ccd4",
  black: "#000000",
  red: "#dc2626",
  green: "#16a34a",
  yellow: "#ca8a04",
  blue: "#2563eb",
  magenta: "#c026d3",
  cyan: "#0891b2",
  white: "#374151",
  brightBlack: "#6b7280",
  ...BRIGHT,
};

export const DARK_TERMINAL_THEME: ITheme = {
  background: "#0f1216",
  foreground: "#e8eaed",
  cursor: "#e8eaed",
  selectionBackground: "#475063",
  black: "#000000",
  red: "#f87171",
  green: "#86efac",
  yellow: "#fde68a",
  blue: "#93c5fd",
  magenta: "#f0abfc",
  cyan: "#67e8f9",
  white: "#e2e8f0",
  brightBlack: "#475569",
  ...BRIGHT,
};

export const THEME_ATTRIBUTE = "data-theme";

export function terminalIsDark(): boolean {
  const attr = document.documentElement.getAttribute(THEME_ATTRIBUTE);
  if (attr === "dark") return true;
  if (attr === "light") return false;
  return window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
}

export function terminalTheme(): ITheme {
  return terminalIsDark() ? DARK_TERMINAL_THEME : LIGHT_TERMINAL_THEME;
}

/** Calls `onChange` whenever the root theme attribute changes; returns the stop function. */
export function watchThemeAttribute(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: [THEME_ATTRIBUTE] });
  return () => observer.disconnect();
}
