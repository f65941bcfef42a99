// Handle limits, counted in code points; the service applies the same rule.
export const USERNAME_MIN_CHARS = 6;
export const USERNAME_MAX_CHARS = 20;

/** null when the handle is acceptable, otherwise the message to show. */
export function validateUsernameClient(handle: string): string | null {
  const chars = Array.from(handle);
  if (chars.length < USERNAME_MIN_CHARS || chars.length > USERNAME_MAX_CHARS) return "用户名长度必须 6-20 字符";
  if (!/^[A-Za-z]/.test(handle)) return "必须以字母开头";
  if (!/^[A-Za-z0-9_-]+$/.test(handle)) return "仅允许字母 / 数字 / 下划线 / 短横线";
  return null;
}
