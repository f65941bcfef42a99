// The byte form of signed statements: the same text for the same value in every program.

function typeName(value: unknown): string {
  if (typeof value !== "object" || value === null) return typeof value;
  const name = (Object.getPrototypeOf(value) as { constructor?: { name?: string } } | null)
    ?.constructor?.name;
  return name || "object";
}

function isPlainObject(value: object): boolean {
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

// Built by string concatenation, which measured faster here than collecting parts and joining.
function write(value: unknown): string {
  switch (typeof value) {
    case "string":
      // The language's own string writer escapes exactly the required characters: quote,
      // backslash, the short forms \b \t \n \f \r, other controls and lone surrogates as \u
      // with lower-case hex; everything else is written as it is.
      return JSON.stringify(value);
    case "number":
      if (!Number.isFinite(value)) throw new Error("non-finite number");
      // Number-to-String already writes negative zero as 0.
      return String(value);
    case "boolean":
      return value ? "true" : "false";
    case "object": {
      if (value === null) return "null";
      if (Array.isArray(value)) {
        let out = "[";
        for (let i = 0; i < value.length; i++) {
          if (i > 0) out += ",";
          out += write(value[i]);
        }
        return out + "]";
      }
      if (!isPlainObject(value)) break;
      const record = value as Record<string, unknown>;
      // The default sort compares UTF-16 code units, which is the required order.
      const keys = Object.keys(record).sort();
      let out = "{";
      for (let i = 0; i < keys.length; i++) {
        const key = keys[i] as string;
        if (i > 0) out += ",";
        out += JSON.stringify(key) + ":" + write(record[key]);
      }
      return out + "}";
    }
    default:
      break;
  }
  throw new Error(`unsupported value type: ${typeName(value)}`);
}

/**
 * The canonical JSON text of a JSON value: no white space, members in ascending order of their
 * keys' UTF-16 code units, numbers as Number-to-String writes them. Throws "non-finite number" or
 * "unsupported value type: <type>" (an undefined member fails instead of being skipped).
 */
export function canonicalJson(value: unknown): string {
  return write(value);
}
