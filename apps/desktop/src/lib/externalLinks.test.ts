import { afterEach, describe, expect, it, vi } from "vitest";
import type { DialogApi } from "./dialogApi";
import { askToOpenLink, externalLinkTarget } from "./externalLinks";

describe("externalLinkTarget", () => {
  it.each([
    ["https://example.com/a?b=1#c", "https://example.com/a?b=1#c"],
    ["  http://example.com ", "http://example.com/"],
    ["mailto:someone@example.com", "mailto:someone@example.com"],
    ["HTTPS://Example.COM/", "https://example.com/"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["data:text/html,<b>x</b>", null],
    ["tessary://localhost/#/settings", null],
    ["https://", null],
    ["not a link", null],
  ])("%s → %s", (text, expected) => {
    expect(externalLinkTarget(text)).toBe(expected);
  });
});

describe("askToOpenLink", () => {
  const dialog = (answer: boolean) => ({
    confirm: vi.fn(() => Promise.resolve(answer)),
    alert: vi.fn(() => Promise.resolve()),
    prompt: vi.fn(() => Promise.resolve(null)),
  });
  afterEach(() => vi.restoreAllMocks());

  it("asks through the dialog service, never confirm(), and opens only on yes", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const platformConfirm = vi.spyOn(window, "confirm");
    const no = dialog(false);
    await askToOpenLink(no as DialogApi, "https://example.com/x");
    expect(no.confirm).toHaveBeenCalledWith(expect.objectContaining({ message: expect.stringContaining("https://example.com/x") }));
    expect(open).not.toHaveBeenCalled();
    await askToOpenLink(dialog(true) as DialogApi, "https://example.com/x");
    expect(open).toHaveBeenCalledWith("https://example.com/x", "_blank", "noopener,noreferrer");
    expect(platformConfirm).not.toHaveBeenCalled();
  });

  it("a link of another scheme is refused with a message and not opened", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const d = dialog(true);
    await askToOpenLink(d as DialogApi, "javascript:alert(1)");
    expect(d.confirm).not.toHaveBeenCalled();
    expect(d.alert).toHaveBeenCalledWith(expect.objectContaining({ title: "无法打开链接" }));
    expect(open).not.toHaveBeenCalled();
  });
});
