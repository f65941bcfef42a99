export { getAdapterTemplate, initialFormValues, listAdapterTemplates } from "./catalogue";
export type { AdapterTemplate, FieldType, FormValues, TemplateField, TrustScope } from "./types";
