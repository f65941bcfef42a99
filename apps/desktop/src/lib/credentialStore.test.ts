import { afterEach, describe, expect, it } from "vitest";
import { credentialStore, deleteCredential, getCredential, setCredential } from "./credentialStore";

type Call = [string, Record<string, unknown> | undefined];

function installBridge(where: "__TESSARY__" | "__TESSARY_INTERNALS__", fail?: string) {
  const entries = new Map<string, string>();
  const calls: Call[] = [];
  const invoke = async (cmd: string, payload?: Record<string, unknown>) => {
    calls.push([cmd, payload]);
    if (fail) throw fail; // the bridge rejects with plain text
    const key = `${String(payload?.service)}/${String(payload?.account)}`;
    if (cmd === "credential_get") return entries.get(key) ?? null;
    if (cmd === "credential_set") entries.set(key, String(payload?.value));
    if (cmd === "credential_delete") entries.delete(key);
    return null;
  };
  const w = window as unknown as Record<string, unknown>;
  w[where] = where === "__TESSARY__" ? { core: { invoke } } : { invoke };
  return calls;
}

afterEach(() => {
  const w = window as unknown as Record<string, unknown>;
  delete w.__TESSARY__;
  delete w.__TESSARY_INTERNALS__;
  localStorage.clear();
});

describe("credential store in the desktop shell", () => {
  it.each(["__TESSARY__", "__TESSARY_INTERNALS__"] as const)("uses the bridge commands through %s", async (where) => {
    const calls = installBridge(where);
    expect(await getCredential("tessary.session", "default")).toBeNull();
    await setCredential("tessary.session", "default", "tok");
    expect(await credentialStore.get("tessary.session", "default")).toBe("tok");
    await deleteCredential("tessary.session", "default");
    expect(calls).toEqual([
      ["credential_get", { service: "tessary.session", account: "default" }],
      ["credential_set", { service: "tessary.session", account: "default", value: "tok" }],
      ["credential_get", { service: "tessary.session", account: "default" }],
      ["credential_delete", { service: "tessary.session", account: "default" }],
    ]);
    expect(localStorage.length).toBe(0);
  });

  it("passes the bridge's failure text on unchanged", async () => {
    installBridge("__TESSARY__", "Secret Service unavailable (os error 2)");
    await expect(getCredential("s", "a")).rejects.toThrow(new Error("Secret Service unavailable (os error 2)"));
    await expect(setCredential("s", "a", "v")).rejects.toThrow("Secret Service unavailable (os error 2)");
  });
});

describe("credential store in a plain browser", () => {
  it("keeps entries per service and account, outside the preference store", async () => {
    await setCredential("a", "b:c", "first");
    await setCredential("a:b", "c", "second");
    expect(await getCredential("a", "b:c")).toBe("first");
    expect(await getCredential("a:b", "c")).toBe("second");
    expect(await getCredential("a", "missing")).toBeNull();
    await deleteCredential("a", "b:c");
    await deleteCredential("a", "never-stored");
    expect(await getCredential("a", "b:c")).toBeNull();
    expect(await getCredential("a:b", "c")).toBe("second");
    expect(localStorage.length).toBe(0);
  });
});
