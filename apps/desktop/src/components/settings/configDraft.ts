import { getCredential, setCredential } from "../../lib/credentialStore";
import type { ConfiguredAdapter } from "./configuredAdapters";

// The added adapters hold model-service keys, so the list lives in the credential store.
const DRAFT_SERVICE = "tessary.agentHost.configDraft.v1";
const DRAFT_ACCOUNT = "default";

export interface ConfigDraft {
  deviceId: string;
  adapters: ConfiguredAdapter[];
  /** An agent token of the signed-in account, written into the file in place of the build's. */
  agentToken?: string;
}

function isConfiguredAdapter(v: unknown): v is ConfiguredAdapter {
  if (typeof v !== "object" || v === null) return false;
  const a = v as Record<string, unknown>;
  if (typeof a.templateId !== "string" || typeof a.toml !== "string") return false;
  if (typeof a.values !== "object" || a.values === null) return false;
  return Object.values(a.values).every((x) => typeof x === "string");
}

/** What a stored entry offers: a non-empty device id, a list of well-formed adapters. */
export function parseDraft(raw: string | null): Partial<ConfigDraft> {
  if (!raw) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (typeof parsed !== "object" || parsed === null) return {};
  const d = parsed as Record<string, unknown>;
  const out: Partial<ConfigDraft> = {};
  if (typeof d.deviceId === "string" && d.deviceId !== "") out.deviceId = d.deviceId;
  if (Array.isArray(d.adapters)) out.adapters = d.adapters.filter(isConfiguredAdapter);
  if (typeof d.agentToken === "string" && d.agentToken !== "") out.agentToken = d.agentToken;
  return out;
}

/** Never fails: an unreadable entry reads as nothing saved. */
export async function readDraft(): Promise<Partial<ConfigDraft>> {
  try {
    return parseDraft(await getCredential(DRAFT_SERVICE, DRAFT_ACCOUNT));
  } catch (err) {
    console.warn("[settings] could not read the saved adapter list:", err);
    return {};
  }
}

export async function writeDraft(draft: ConfigDraft): Promise<void> {
  try {
    await setCredential(DRAFT_SERVICE, DRAFT_ACCOUNT, JSON.stringify(draft));
  } catch (err) {
    console.warn("[settings] could not save the adapter list:", err);
  }
}
