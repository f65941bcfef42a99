import { parse } from "smol-toml";
import { buildFullConfig } from "../agentConfig";
import { getAdapterTemplate, initialFormValues, listAdapterTemplates } from "./index";

describe("adapter template catalogue", () => {
  it("lists the five templates in order, and finds them by template id only", () => {
    const ids = listAdapterTemplates().map((t) => t.id);
    expect(ids).toEqual(["claude-pro", "codex-pro", "openai-api", "anthropic-api", "ollama"]);
    expect(listAdapterTemplates()).toBe(listAdapterTemplates());
    for (const id of ids) expect(getAdapterTemplate(id)?.id).toBe(id);
    expect(getAdapterTemplate("gpt")).toBeUndefined();
  });

  it("starts each form at its defaults: keys empty, selects at their first option", () => {
    expect(initialFormValues(getAdapterTemplate("openai-api")!)).toEqual({ id: "gpt", model: "gpt-4o", api_key: "" });
    expect(initialFormValues(getAdapterTemplate("anthropic-api")!)).toEqual({
      id: "claude-api",
      model: "claude-3-5-sonnet-latest",
      api_key: "",
    });
    for (const t of listAdapterTemplates()) {
      for (const f of t.fields) {
        expect(f.required).toBe(true);
        if (f.type === "select") expect(f.options?.[0]).toBe(f.default);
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
