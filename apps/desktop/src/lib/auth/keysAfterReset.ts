import type { DialogApi } from "../dialogApi";
import { listMyPubkeys, revokeMyPubkey } from "./authApi";
import type { MyPubkey } from "./authTypes";
import { readPubkeyUploaded } from "./pubkeyUpload";

function keyText(key: MyPubkey, thisDevice: boolean): string {
  const name = key.device_label ?? `未命名设备（${key.pubkey_b64.slice(0, 8)}…）`;
  const since = new Date(key.created_at).toLocaleDateString("zh-CN");
  return `${name}${thisDevice ? "（本机）" : ""}，登记于 ${since}`;
}

/**
 * After a reset link: whoever knew the old password may have registered a device key, and a
 * device key approves what agents run. Asks about each key still in force, one dialog each, and
 * revokes the ones the user does not keep. Never fails: a key that cannot be listed or revoked
 * stays as it was, and the settings page still lists it.
 */
export async function reviewKeysAfterReset(
  session: string,
  accountId: string,
  confirm: DialogApi["confirm"],
): Promise<void> {
  let keys: MyPubkey[];
  try {
    keys = (await listMyPubkeys(session)).filter((k) => k.revoked_at === null);
  } catch {
    return;
  }
  const own = readPubkeyUploaded(accountId);
  for (const key of keys) {
    const keep = await confirm({
      title: "保留这个设备密钥？",
      message: `密码已重置。设备密钥可以批准 Agent 执行操作：\n${keyText(key, key.pubkey_b64 === own)}\n不认识这台设备，就撤销它。`,
      confirmLabel: "保留",
      cancelLabel: "撤销",
    });
    if (!keep) await revokeMyPubkey(session, key.pubkey_b64).catch(() => {});
  }
}
