export type TrustScope = "auto" | "confirm-each" | "confirm-once" | "deny";

export type FieldType = "text" | "password" | "select" | "path";

export interface TemplateField {
  key: string;
  label: string;
  type: FieldType;
  /** The form refuses to add while this value is empty after trimming. */
  required: boolean;
  default?: string;
  placeholder?: string;
  options?: readonly string[];
  help?: string;
  /** A credential: masked on screen, kept only in the credential store. */
  secret?: boolean;
}

export type FormValues = Record<string, string>;

export interface AdapterTemplate {
  id: string;
  label: string;
  description: string;
  defaultTrustScope: TrustScope;
  fields: readonly TemplateField[];
  /** Installation hints, shown as shell lines above the form. */
  preInstall?: readonly string[];
  toToml(values: Readonly<FormValues>): string;
}
