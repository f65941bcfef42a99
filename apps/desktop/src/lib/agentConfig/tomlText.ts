// Values a user types go into the generated file between quotes. These helpers escape them so the
// file stays valid TOML whatever was typed; ordinary values come out unchanged.

function hex4(code: number): string {
  return code.toString(16).toUpperCase().padStart(4, "0");
}

/** Content of a TOML basic string ("…"): backslash, quote and control characters escaped. */
export function tomlBasic(value: string): string {
  let out = "";
  for (const ch of value) {
    const code = ch.codePointAt(0) ?? 0;
    if (ch === "\\") out += "\\\\";
    else if (ch === '"') out += '\\"';
    else if (ch === "\n") out += "\\n";
    else if (ch === "\r") out += "\\r";
    // Tab is allowed as is; every other control character must be escaped.
    else if ((code < 0x20 && ch !== "\t") || code === 0x7f) out += `\\u${hex4(code)}`;
    else out += ch;
  }
  return out;
}

/**
 * Content of a JSON string that sits inside a TOML multi-line literal ('''…''').
 * Literal strings have no escapes, so everything risky is escaped at the JSON level instead:
 * JSON's own escapes for quotes, backslashes and control characters, and \u0027 for the single
 * quote so that three of them can never close the literal early.
 */
export function jsonInLiteral(value: string): string {
  return JSON.stringify(value)
    .slice(1, -1)
    .replace(/'/g, "\\u0027")
    .replace(/\u007f/g, "\\u007f");
}
