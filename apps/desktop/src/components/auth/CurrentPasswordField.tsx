interface Props {
  value: string;
  disabled: boolean;
  onChange: (v: string) => void;
}

/** "当前密码": a password change proves the old one; an account that never had one leaves it empty. */
export function CurrentPasswordField({ value, disabled, onChange }: Props) {
  return (
    <label className="auth-row">
      当前密码
      <input
        className="auth-input"
        type="password"
        autoComplete="current-password"
        placeholder="未设置过密码可留空"
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}
