import { useEffect, useState } from "react";
import { applyTheme, onSystemThemeChange, readTheme, resolveTheme, type ThemeMode } from "../lib/theme";

const NEXT: Record<ThemeMode, ThemeMode> = { system: "light", light: "dark", dark: "system" };
const ICON: Record<ThemeMode, string> = { system: "◐", light: "☀", dark: "☾" };

export function themeLabel(mode: ThemeMode, resolved: "light" | "dark"): string {
  if (mode === "light") return "浅色";
  if (mode === "dark") return "深色";
  return `跟随系统 · 当前 ${resolved === "dark" ? "深色" : "浅色"}`;
}

export function ThemeToggle() {
  const [mode, setMode] = useState<ThemeMode>(readTheme);
  const [resolved, setResolved] = useState(() => resolveTheme(mode));

  useEffect(() => {
    if (mode !== "system") return;
    return onSystemThemeChange(() => setResolved(resolveTheme("system")));
  }, [mode]);

  const onClick = () => {
    const next = NEXT[mode];
    applyTheme(next);
    setMode(next);
    setResolved(resolveTheme(next));
  };

  const label = themeLabel(mode, resolved);
  return (
    <button type="button" className="theme-toggle" onClick={onClick} title={label} aria-label={label}>
      {ICON[mode]}
    </button>
  );
}
