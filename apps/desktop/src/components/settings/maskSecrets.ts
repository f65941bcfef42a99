import { tomlBasic } from "../../lib/agentConfig";

/** Shown on screen in place of a secret value. */
export const SECRET_MASK = "••••••••";

/**
 * Hides every occurrence of the given secrets in a text meant for the screen. The generated file
 * holds values escaped for TOML, so the escaped form is hidden too.
 */
export function maskSecrets(text: string, secrets: readonly string[]): string {
  const forms = new Set<string>();
  for (const s of secrets) {
    if (s === "") continue;
    forms.add(s);
    forms.add(tomlBasic(s));
  }
  // Longest first, so a secret that contains another is hidden whole.
  let out = text;
  for (const form of [...forms].sort((a, b) => b.length - a.length)) out = out.split(form).join(SECRET_MASK);
  return out;
}
