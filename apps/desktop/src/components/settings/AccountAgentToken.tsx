interface Props {
  /** Only a signed-in account can have a token made. */
  signedIn: boolean;
  hasToken: boolean;
  busy: boolean;
  onCreate: () => void;
  onClear: () => void;
}

/** The row of the output box that puts an account's agent token into the file, or takes it out. */
export function AccountAgentToken({ signedIn, hasToken, busy, onCreate, onClear }: Props) {
  if (hasToken) {
    return (
      <div className="agent-token-row">
        <span className="muted small">auth_token 已换成你账号的 Agent 令牌：这台 Agent Host 只会进入你所在的 Room。</span>
        <button type="button" className="link" disabled={busy} onClick={onClear}>
          改回默认
        </button>
      </div>
    );
  }
  if (!signedIn) return null;
  return (
    <div className="agent-token-row">
      <span className="muted small">生成绑定你账号的 Agent 令牌并写入配置，Agent Host 就能进入你所在的 Room（只限这些 Room）。</span>
      <button type="button" className="btn" disabled={busy} onClick={onCreate}>
        生成账号令牌
      </button>
    </div>
  );
}
