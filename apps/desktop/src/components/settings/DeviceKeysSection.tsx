import { useEffect, useState } from "react";
import { listMyPubkeys } from "../../lib/auth/authApi";
import { onPubkeyRegistered } from "../../lib/auth/pubkeyUpload";
import type { MyPubkey } from "../../lib/auth/authTypes";

/** How much of a public key the list shows: enough to tell keys apart. */
const PUBKEY_PREFIX_CHARS = 22;

type Keys = { session: string; keys: MyPubkey[] } | { session: string; error: string };

/** "本机签名设备": the account's registered device keys, read-only. */
export function DeviceKeysSection({ session }: { session: string }) {
  const [loaded, setLoaded] = useState<Keys | null>(null);
  // Opened right after a sign-in, the list may be read before the key is registered: read it again then.
  const [version, setVersion] = useState(0);
  useEffect(() => onPubkeyRegistered(() => setVersion((v) => v + 1)), []);

  useEffect(() => {
    let live = true;
    listMyPubkeys(session).then(
      (keys) => live && setLoaded({ session, keys }),
      (err: unknown) => live && setLoaded({ session, error: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
  }, [session, version]);

  // An answer for an earlier session does not count: the list is loading again.
  const current = loaded?.session === session ? loaded : null;

  return (
    <div>
      <p className="muted">
        每台设备一份 Ed25519 keypair, 私钥永不离开本机。agent invoke 走 <code>confirm-each</code>{" "}
        信任作用域时用本机 key 签名批准。
      </p>
      {current === null ? (
        <div className="muted">加载中…</div>
      ) : "error" in current ? (
        <div className="bad">{current.error}</div>
      ) : current.keys.length === 0 ? (
        <div className="muted">尚未注册任何设备 key（重新登录会自动注册）。</div>
      ) : (
        <div className="key-list">
          {current.keys.map((k) => (
            <div className="key-row" key={k.id}>
              <div>
                <strong>{k.device_label || "（无名设备）"}</strong>
                {k.revoked_at !== null && <span className="badge-revoked">已撤销</span>}
              </div>
              <code>{k.pubkey_b64.slice(0, PUBKEY_PREFIX_CHARS)}…</code>
              <div className="muted small">注册于 {new Date(k.created_at).toLocaleString()}</div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
