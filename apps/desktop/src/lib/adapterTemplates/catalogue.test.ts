import { parse } from "smol-toml";
import { buildFullConfig } from "../agentConfig";
import { getAdapterTemplate, initialFormValues, listAdapterTemplates } from "./index";

describe("adapter template catalogue", () => {
  it("finds each listed template by its template id only", () => {
    const templates = listAdapterTemplates();
    expect(templates.length).toBeGreaterThan(0);
    for (const t of templates) expect(getAdapterTemplate(t.id)).toBe(t);
    // An adapter id that a template writes is no template id.
    expect(getAdapterTemplate("gpt")).toBeUndefined();
  });

  it("starts each form at its defaults: secret keys empty, selects at one of their options", () => {
    for (const t of listAdapterTemplates()) {
      const values = initialFormValues(t);
      expect(Object.keys(values)).toEqual(t.fields.map((f) => f.key));
      for (const f of t.fields) {
        expect(values[f.key]).toBe(f.default ?? "");
        if (f.secret) expect(values[f.key]).toBe("");
        if (f.type === "select") expect(f.options).toContain(values[f.key]);
      }
    }
  });

  it("writes each template's own trust scope into its snippet", () => {
    for (const t of listAdapterTemplates()) {
      const doc = parse(buildFullConfig([t.toToml(initialFormValues(t))])) as unknown as {
        adapter: Array<{ trust_scope: string }>;
      };
      expect(doc.adapter[0]?.trust_scope).toBe(t.defaultTrustScope);
    }
  });
});
