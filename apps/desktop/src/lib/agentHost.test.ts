import { afterEach, describe, expect, it } from "vitest";
import { getInvoke, isDesktopShell, onAgentHostStatus, restartAgentHost, saveAgentHostConfig } from "./agentHost";

type W = Record<string, unknown>;
const w = window as unknown as W;

describe("bridge wrappers", () => {
  afterEach(() => {
    delete w.__TESSARY__;
    delete w.__TESSARY_INTERNALS__;
  });

  it("outside the shell there is no invoke and commands fail at once in Chinese", async () => {
    expect(getInvoke()).toBeUndefined();
    expect(isDesktopShell()).toBe(false);
    await expect(restartAgentHost()).rejects.toThrow("当前环境不是 Tessary 桌面端");
  });

  it("prefers the public bridge, falls back to the internal one, and passes results and failures unchanged", async () => {
    const calls: unknown[][] = [];
    w.__TESSARY_INTERNALS__ = { invoke: async (...a: unknown[]) => (calls.push(["internal", ...a]), "/p") };
    expect(isDesktopShell()).toBe(true);
    await expect(saveAgentHostConfig("x = 1")).resolves.toBe("/p");
    expect(calls).toEqual([["internal", "agent_host_save_config", { toml: "x = 1" }]]);

    w.__TESSARY__ = { core: { invoke: () => Promise.reject("未找到 agent-host sidecar；请先构建 tessary-agent-host") } };
    await expect(restartAgentHost()).rejects.toBe("未找到 agent-host sidecar；请先构建 tessary-agent-host");
  });
});

describe("statuses the shell sends by itself", () => {
  const value = { available: true, running: false, config_path: "/c", exe_path: "/e", error: null, last_exit: null };
  const event = (data: unknown, origin = location.origin, source: MessageEventSource | null = window) =>
    new MessageEvent("message", { data, origin, source });

  it("takes only the shell's agent host status from this page", () => {
    const seen: unknown[] = [];
    const stop = onAgentHostStatus((s) => seen.push(s));
    const shell = { type: "tessary-bridge:event", name: "agent_host_status", value };
    for (const ignored of [
      event({ ...shell, type: "tessary-bridge:reply" }),
      event({ ...shell, name: "other" }),
      event({ ...shell, value: null }),
      event(null),
      event(shell, "https://elsewhere.example"),
      event(shell, location.origin, null),
    ]) {
      window.dispatchEvent(ignored);
    }
    expect(seen).toEqual([]);
    window.dispatchEvent(event(shell));
    expect(seen).toEqual([value]);
    stop();
    window.dispatchEvent(event(shell));
    expect(seen).toHaveLength(1);
  });
});
