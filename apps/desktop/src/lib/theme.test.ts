import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyTheme, initTheme, readTheme, resolvedTheme, THEME_KEY } from "./theme";
import { mockColorScheme } from "../test-utils/colorScheme";

describe("theme", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute("data-theme");
  });
  afterEach(() => mockColorScheme(false));

  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["blue", "system"],
    [null, "system"],
  ])("stored %s reads as %s", (stored, mode) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(readTheme()).toBe(mode);
  });

  it("applying system removes both the key and the attribute", () => {
    applyTheme("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem(THEME_KEY)).toBe("dark");
    applyTheme("system");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect(localStorage.getItem(THEME_KEY)).toBeNull();
  });

  it("system mode resolves by the system preference; explicit modes ignore it", () => {
    mockColorScheme(true);
    expect(resolvedTheme()).toBe("dark");
    applyTheme("light");
    expect(resolvedTheme()).toBe("light");
  });

  it("an unreadable and unwritable store counts as system and still applies the mode", () => {
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const set = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readTheme()).toBe("system");
    initTheme();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    applyTheme("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    get.mockRestore();
    set.mockRestore();
  });
});
