import { useEffect, useRef } from "react";

// The service's own minimum for a new password.
export const MIN_NEW_PASSWORD_CHARS = 8;

interface Props {
  first: string;
  second: string;
  disabled: boolean;
  onFirst: (v: string) => void;
  onSecond: (v: string) => void;
}

/** "新密码" and "再输一次": the two rows of every new-password form. */
export function NewPasswordFields({ first, second, disabled, onFirst, onSecond }: Props) {
  const firstRef = useRef<HTMLInputElement>(null);
  useEffect(() => firstRef.current?.focus(), []);
  return (
    <>
      <label className="auth-row">
        新密码
        <input
          ref={firstRef}
          className="auth-input"
          type="password"
          required
          minLength={MIN_NEW_PASSWORD_CHARS}
          autoComplete="new-password"
          value={first}
          disabled={disabled}
          onChange={(e) => onFirst(e.target.value)}
        />
      </label>
      <label className="auth-row">
        再输一次
        <input
          className="auth-input"
          type="password"
          required
          minLength={MIN_NEW_PASSWORD_CHARS}
          autoComplete="new-password"
          value={second}
          disabled={disabled}
          onChange={(e) => onSecond(e.target.value)}
        />
      </label>
    </>
  );
}

/** The save button stays disabled until the first field is long enough and both agree. */
export function canSaveNewPassword(first: string, second: string): boolean {
  return Array.from(first).length >= MIN_NEW_PASSWORD_CHARS && first === second;
}
