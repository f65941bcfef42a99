import { describe, expect, it } from "vitest";
import { resolveAvatarSrc } from "./avatarSrc";
import { daysLeft, expiryText } from "./inviteTime";
import { validateUsernameClient } from "./username";

describe("validateUsernameClient", () => {
  it.each([
    ["abcde", "用户名长度必须 6-20 字符"],
    ["a".repeat(21), "用户名长度必须 6-20 字符"],
    ["a".repeat(20), null],
    ["1abcdef", "必须以字母开头"],
    ["abc.def", "仅允许字母 / 数字 / 下划线 / 短横线"],
    ["a_-bc1", null],
    ["中文用户名字", "必须以字母开头"],
    // an emoji is one character: five letters and one emoji are six, and the emoji is refused
    ["abcde😀", "仅允许字母 / 数字 / 下划线 / 短横线"],
    ["abcd😀", "用户名长度必须 6-20 字符"],
  ])("%j → %j", (handle, expected) => {
    expect(validateUsernameClient(handle)).toBe(expected);
  });
});

describe("resolveAvatarSrc", () => {
  it.each([
    ["/avatars/usr_1.png?v=2", "http://127.0.0.1:8787/avatars/usr_1.png?v=2"],
    ["https://cdn.example.org/a.png", "https://cdn.example.org/a.png"],
    ["http://x/a.png", "http://x/a.png"],
    ["data:image/png;base64,AA==", "data:image/png;base64,AA=="],
    ["blob:abc", "blob:abc"],
    ["", undefined],
    [null, undefined],
  ])("%j → %j", (src, expected) => {
    expect(resolveAvatarSrc(src)).toBe(expected);
  });
});

describe("invitation time texts", () => {
  const now = 1_700_000_000_000;
  const h = 3_600_000;
  it.each([
    [11 * h, 0, "11 小时后过期"],
    [12 * h, 1, "1 天后过期"],
    [12 * h - 1, 0, "12 小时后过期"],
    [36 * h, 2, "2 天后过期"],
    [7 * 24 * h, 7, "7 天后过期"],
    [30 * 60_000, 0, "1 小时后过期"],
    [29 * 60_000, 0, "0 小时后过期"],
    [-5 * h, 0, "0 小时后过期"],
  ])("%i ms left → %i days, %j", (left, days, text) => {
    expect(daysLeft(now + left, now)).toBe(days);
    expect(expiryText(now + left, now)).toBe(text);
  });
});
