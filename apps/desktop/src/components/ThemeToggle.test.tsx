import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { THEME_KEY } from "../lib/theme";
import { changeColorScheme, colorSchemeListenerCount, mockColorScheme } from "../test-utils/colorScheme";
import { ThemeToggle } from "./ThemeToggle";

describe("ThemeToggle", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute("data-theme");
    mockColorScheme(true);
  });

  it("cycles system → light → dark → system, storing each and naming it", () => {
    render(<ThemeToggle />);
    const btn = screen.getByRole("button");
    expect(btn.textContent).toBe("◐");
    expect(btn.getAttribute("aria-label")).toBe("跟随系统 · 当前 深色");

    fireEvent.click(btn);
    expect(btn.textContent).toBe("☀");
    expect(btn.title).toBe("浅色");
    expect(localStorage.getItem(THEME_KEY)).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");

    fireEvent.click(btn);
    expect(btn.textContent).toBe("☾");
    expect(btn.title).toBe("深色");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");

    fireEvent.click(btn);
    expect(btn.textContent).toBe("◐");
    expect(localStorage.getItem(THEME_KEY)).toBeNull();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  it("follows system changes only while in system mode, and stops listening on unmount", () => {
    const { unmount } = render(<ThemeToggle />);
    const btn = screen.getByRole("button");
    act(() => changeColorScheme(false));
    expect(btn.title).toBe("跟随系统 · 当前 浅色");
    fireEvent.click(btn); // light: no listener
    expect(colorSchemeListenerCount()).toBe(0);
    fireEvent.click(btn);
    fireEvent.click(btn); // back to system
    expect(colorSchemeListenerCount()).toBe(1);
    unmount();
    expect(colorSchemeListenerCount()).toBe(0);
  });
});
