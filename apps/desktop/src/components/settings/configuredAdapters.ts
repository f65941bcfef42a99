import { buildFullConfig } from "../../lib/agentConfig";
import { getAdapterTemplate, type FormValues } from "../../lib/adapterTemplates";

/** One adapter the user added: the form as it was, and the snippet made from it then. */
export interface ConfiguredAdapter {
  templateId: string;
  values: FormValues;
  toml: string;
}

/**
 * The whole file for a list; empty when the list is. An account's agent token, when there
 * is one, takes the place of the build-time token; without one the text is unchanged.
 */
export function fullConfigOf(adapters: readonly ConfiguredAdapter[], deviceId: string, agentToken?: string): string {
  if (adapters.length === 0) return "";
  return buildFullConfig(
    adapters.map((a) => a.toml),
    agentToken ? { device_id: deviceId, auth_token: agentToken } : { device_id: deviceId },
  );
}

/** The values of fields marked secret, across the given adapters. */
export function secretValuesOf(adapters: readonly Pick<ConfiguredAdapter, "templateId" | "values">[]): string[] {
  const out: string[] = [];
  for (const a of adapters) {
    for (const f of getAdapterTemplate(a.templateId)?.fields ?? []) {
      const v = a.values[f.key];
      if (f.secret && v) out.push(v);
    }
  }
  return out;
}

/** The label of the field that is required and blank, in field order, if any. */
export function missingRequiredLabel(templateId: string, values: Readonly<FormValues>): string | null {
  for (const f of getAdapterTemplate(templateId)?.fields ?? []) {
    if (f.required && (values[f.key] ?? "").trim() === "") return f.label;
  }
  return null;
}

/** The trimmed id when another adapter already uses it. */
export function duplicateId(adapters: readonly ConfiguredAdapter[], values: Readonly<FormValues>): string | null {
  const id = (values.id ?? "").trim();
  if (id === "") return null;
  return adapters.some((a) => (a.values.id ?? "").trim() === id) ? id : null;
}
