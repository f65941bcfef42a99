// A small validator with exactly the rules blocks need: every violation reported with its path,
// unlisted members dropped, null refused wherever a type is stated.

export interface Issue {
  /** Where the rule failed: "$" for the checked value, then ".member" and "[index]" steps. */
  path: string;
  message: string;
}

export class ValidationError extends Error {
  readonly issues: readonly Issue[];

  constructor(issues: readonly Issue[]) {
    super(issues.map((issue) => `${issue.path}: ${issue.message}`).join("; "));
    this.name = "ValidationError";
    this.issues = issues;
  }
}

export type SafeParseResult<T> =
  | { success: true; data: T }
  | { success: false; error: ValidationError };

export interface Schema<T> {
  /** Checks `value`, recording violations under `path`; the result is meaningful only when none were added. */
  check(value: unknown, path: string, issues: Issue[]): T;
  /** The checked value, or a ValidationError listing every violation. */
  parse(value: unknown, path?: string): T;
  safeParse(value: unknown, path?: string): SafeParseResult<T>;
}

export const ROOT_PATH = "$";

function makeSchema<T>(check: Schema<T>["check"]): Schema<T> {
  const safeParse = (value: unknown, path = ROOT_PATH): SafeParseResult<T> => {
    const issues: Issue[] = [];
    const data = check(value, path, issues);
    return issues.length === 0
      ? { success: true, data }
      : { success: false, error: new ValidationError(issues) };
  };
  return {
    check,
    safeParse,
    parse(value, path = ROOT_PATH) {
      const result = safeParse(value, path);
      if (!result.success) throw result.error;
      return result.data;
    },
  };
}

export function string(): Schema<string> {
  return makeSchema((value, path, issues) => {
    if (typeof value !== "string") issues.push({ path, message: "expected string" });
    return value as string;
  });
}

export function boolean(): Schema<boolean> {
  return makeSchema((value, path, issues) => {
    if (typeof value !== "boolean") issues.push({ path, message: "expected boolean" });
    return value as boolean;
  });
}

/** A number without fractional part (3.0 counts as 3), not below 0. */
export function wholeNumber(): Schema<number> {
  return makeSchema((value, path, issues) => {
    if (typeof value !== "number") {
      issues.push({ path, message: "expected number" });
    } else if (!Number.isInteger(value) || value < 0) {
      issues.push({ path, message: "expected integer >= 0" });
    }
    return value as number;
  });
}

export function literal<const T extends string | number>(expected: T): Schema<T> {
  return makeSchema((value, path, issues) => {
    if (value !== expected) issues.push({ path, message: `expected ${String(expected)}` });
    return value as T;
  });
}

export interface EnumSchema<T extends string> extends Schema<T> {
  readonly options: readonly T[];
}

/** Exactly one of the listed strings, letter case included. */
export function enumeration<const T extends string>(options: readonly T[]): EnumSchema<T> {
  const message = `expected one of ${options.join(", ")}`;
  const schema = makeSchema<T>((value, path, issues) => {
    if (typeof value !== "string" || !(options as readonly string[]).includes(value)) {
      issues.push({ path, message });
    }
    return value as T;
  });
  return { ...schema, options };
}

export function list<T>(element: Schema<T>): Schema<T[]> {
  return makeSchema((value, path, issues) => {
    if (!Array.isArray(value)) {
      issues.push({ path, message: "expected list" });
      return [];
    }
    return value.map((item: unknown, i) => element.check(item, `${path}[${i}]`, issues));
  });
}

/** Any JSON value, null included; never a violation. */
export function anyValue(): Schema<unknown> {
  return makeSchema((value) => value);
}

type Field =
  | { kind: "required"; schema: Schema<unknown> }
  | { kind: "optional"; schema: Schema<unknown> }
  | { kind: "emptyList"; schema: Schema<unknown> }
  | { kind: "any" };

export const required = <T>(schema: Schema<T>) => ({ kind: "required" as const, schema });
export const optional = <T>(schema: Schema<T>) => ({ kind: "optional" as const, schema });
/** A list member that becomes an empty list when absent. */
export const listOrEmpty = <T>(element: Schema<T>) => ({
  kind: "emptyList" as const,
  schema: list(element),
});
/** A member that takes any JSON value and may be absent. */
export const anyMember = () => ({ kind: "any" as const });

export function isJsonObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * An object of the listed members, checked in the order given. The result holds only listed
 * members; absent optional ones stay absent.
 */
export function object<T>(fields: Record<string, Field>): Schema<T> {
  const entries = Object.entries(fields);
  return makeSchema((value, path, issues) => {
    if (!isJsonObject(value)) {
      issues.push({ path, message: "expected object" });
      return value as T;
    }
    const out: Record<string, unknown> = {};
    for (const [key, field] of entries) {
      const memberPath = `${path}.${key}`;
      const present = Object.prototype.hasOwnProperty.call(value, key) && value[key] !== undefined;
      if (!present) {
        if (field.kind === "required") issues.push({ path: memberPath, message: "required" });
        if (field.kind === "emptyList") out[key] = [];
        continue;
      }
      out[key] = field.kind === "any" ? value[key] : field.schema.check(value[key], memberPath, issues);
    }
    return out as T;
  });
}
