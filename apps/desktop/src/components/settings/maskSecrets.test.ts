import { openaiApiSnippet } from "../../lib/agentConfig";
import { maskSecrets, SECRET_MASK } from "./maskSecrets";

describe("maskSecrets", () => {
  it.each([
    ["sk-plain", `"Authorization" = "Bearer ${SECRET_MASK}"`],
    // Written escaped in the file: the escaped form is hidden as well.
    ['sk-"quoted"\\', `"Authorization" = "Bearer ${SECRET_MASK}"`],
  ])("hides %s wherever the file holds it", (key, line) => {
    const text = openaiApiSnippet({ api_key: key });
    const shown = maskSecrets(text, [key]);
    expect(shown).toContain(line);
    expect(shown).not.toContain("sk-");
  });

  it("hides a secret that contains another one whole, and ignores empty values", () => {
    expect(maskSecrets("a=abc; b=ab", ["ab", "abc", ""])).toBe(`a=${SECRET_MASK}; b=${SECRET_MASK}`);
    expect(maskSecrets("nothing secret", [""])).toBe("nothing secret");
  });
});
