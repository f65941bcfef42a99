import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { parse } from "smol-toml";
import {
  agentRelayUrlFor,
  anthropicApiSnippet,
  buildFullConfig,
  claudeProSnippet,
  codexProSnippet,
  ollamaSnippet,
  openaiApiSnippet,
  type SnippetValues,
} from "./index";
import anthropicFixture from "./fixtures/anthropic-api.toml?raw";
import claudeFixture from "./fixtures/claude-pro.toml?raw";
import codexFixture from "./fixtures/codex-pro.toml?raw";
import headerFixture from "./fixtures/header.toml?raw";
import ollamaFixture from "./fixtures/ollama.toml?raw";
import openaiFixture from "./fixtures/openai-api.toml?raw";

// Fixture files end with a line feed; snippets have none of their own.
const strip = (s: string) => s.replace(/\n$/, "");

const SNIPPETS: Array<[string, (v: SnippetValues) => string, string]> = [
  ["claude-pro", claudeProSnippet, strip(claudeFixture)],
  ["codex-pro", codexProSnippet, strip(codexFixture)],
  ["openai-api", openaiApiSnippet, strip(openaiFixture)],
  ["anthropic-api", anthropicApiSnippet, strip(anthropicFixture)],
  ["ollama", ollamaSnippet, strip(ollamaFixture)],
];

interface ParsedAdapter {
  id: string;
  kind: string;
  url?: string;
  description: string;
  body_template?: string;
  response_path?: string;
  headers?: Record<string, string>;
  usages?: Array<{ label: string; template: string; description: string }>;
}

function adaptersOf(text: string): ParsedAdapter[] {
  return (parse(text) as unknown as { adapter: ParsedAdapter[] }).adapter;
}

describe("adapter snippets", () => {
  it.each(SNIPPETS)("%s with empty values gives the defaults, byte for byte", (_id, snippet, fixture) => {
    expect(snippet({})).toBe(fixture);
    expect(snippet({ id: "", model: "", url: "", api_key: "" })).toBe(fixture);
  });

  it("inserts typed values as typed", () => {
    expect(openaiApiSnippet({ id: "gpt4", model: "o1-mini", api_key: "sk-live123" })).toBe(
      strip(openaiFixture)
        .replace(`"gpt"`, `"gpt4"`)
        .replace("OpenAI gpt-4o", "OpenAI o1-mini")
        .replace(`"model":"gpt-4o"`, `"model":"o1-mini"`)
        .replace("sk-REPLACE-ME", "sk-live123"),
    );
    expect(ollamaSnippet({ id: "qwen", model: "qwen2.5", url: "http://10.0.0.2:11434/api/generate" })).toBe(
      strip(ollamaFixture)
        .replace(`"llama3"`, `"qwen"`)
        .replace("Ollama llama3", "Ollama qwen2.5")
        .replace(`"model":"llama3"`, `"model":"qwen2.5"`)
        .replace("http://127.0.0.1:11434", "http://10.0.0.2:11434"),
    );
    // Surrounding spaces are kept: only the duplicate test trims.
    expect(claudeProSnippet({ id: " me " })).toContain(`id           = " me "`);
  });

  it("places usages, body and response path where the agent host reads them", () => {
    const [claude, codex, openai, anthropic, ollama] = adaptersOf(
      buildFullConfig(SNIPPETS.map(([, s]) => s({}))),
    );
    expect(claude?.usages?.map((u) => u.template)).toEqual(["-p ", "interactive ", "--continue "]);
    expect(codex?.usages?.map((u) => u.label)).toEqual(["exec <prompt>", "interactive <prompt>"]);
    expect(openai?.body_template).toBe(
      `{"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":{prompt}}]}\n`,
    );
    expect(openai?.response_path).toBe("choices.0.message.content");
    expect(openai?.headers).toEqual({ Authorization: "Bearer sk-REPLACE-ME" });
    expect(anthropic?.response_path).toBe("content.0.text");
    expect(anthropic?.headers).toEqual({ "x-api-key": "sk-ant-REPLACE-ME", "anthropic-version": "2023-06-01" });
    expect(ollama?.headers).toBeUndefined();
    expect(ollama?.response_path).toBe("response");
  });

  it("keeps the file valid TOML whatever the user typed", () => {
    const nasty = `a"b\\c\nd'''e\u0001\u007f`;
    const text = buildFullConfig(
      [
        claudeProSnippet({ id: nasty }),
        openaiApiSnippet({ id: "o", model: nasty, api_key: nasty }),
        anthropicApiSnippet({ id: "a", model: "m'''", api_key: nasty }),
        ollamaSnippet({ id: "l", model: nasty, url: nasty }),
      ],
      { device_id: nasty, rooms: [nasty], relay_url: "ws://h/agent/connect" },
    );
    const doc = parse(text) as unknown as { device_id: string; join_rooms: string[]; adapter: ParsedAdapter[] };
    expect(doc.device_id).toBe(nasty);
    expect(doc.join_rooms).toEqual([nasty]);
    const [claude, openai, anthropic, ollama] = doc.adapter;
    expect(claude?.id).toBe(nasty);
    expect(openai?.headers?.Authorization).toBe(`Bearer ${nasty}`);
    expect(openai?.description).toBe(`OpenAI ${nasty} (API) · 流式`);
    expect(anthropic?.headers?.["x-api-key"]).toBe(nasty);
    expect(ollama?.url).toBe(nasty);
    // The body stays JSON once the agent host fills in the prompt, and carries the model unchanged.
    for (const a of [openai, anthropic, ollama]) {
      const body = JSON.parse(a!.body_template!.replace("{prompt}", JSON.stringify("hi")));
      expect(body.model).toBe(a === anthropic ? "m'''" : nasty);
    }
  });
});

describe("buildFullConfig", () => {
  const header = strip(headerFixture);
  const relay = "wss://tessary.app/agent/connect";

  it("writes the header, one empty line, the snippet and a final line feed", () => {
    const one = claudeProSnippet({});
    expect(buildFullConfig([one], { relay_url: relay })).toBe(`${header}\n\n${one}\n`);
  });

  it("separates adapters by exactly one empty line, in order", () => {
    const a = claudeProSnippet({});
    const b = ollamaSnippet({});
    const text = buildFullConfig([a, b], { relay_url: relay });
    expect(text).toBe(`${header}\n\n${a}\n\n${b}\n`);
    expect(adaptersOf(text).map((x) => x.id)).toEqual(["claude", "llama3"]);
  });

  it.each([
    [{}, `device_id   = "my-mac"`, `join_rooms  = ["ai-pair"]`],
    [{ device_id: "" }, `device_id   = ""`, `join_rooms  = ["ai-pair"]`],
    [{ device_id: "box", rooms: ["r1", "r2"] }, `device_id   = "box"`, `join_rooms  = ["r1", "r2"]`],
  ])("device id and rooms %j", (options, deviceLine, roomsLine) => {
    const lines = buildFullConfig([codexProSnippet({})], options).split("\n");
    expect(lines[7]).toBe(deviceLine);
    expect(lines[8]).toBe(roomsLine);
  });

  it("uses the build's token and the production endpoint without a relay override", () => {
    const lines = buildFullConfig([codexProSnippet({})]).split("\n");
    expect(lines[5]).toBe(`relay_url   = "${relay}"`);
    expect(lines[6]).toBe(`auth_token  = "zvek"`);
  });
});

describe("agentRelayUrlFor", () => {
  const prod = "wss://tessary.app/agent/connect";
  const local = "ws://127.0.0.1:8787/agent/connect";
  it.each<[string | null, boolean, string]>([
    [null, false, prod],
    ["tessary://localhost/", true, prod],
    // A self-hosted server's page: its own origin, with the scheme its page came with.
    ["https://chat.example.org/app/#/settings", false, "wss://chat.example.org/agent/connect"],
    ["http://10.0.0.5:8787/", false, "ws://10.0.0.5:8787/agent/connect"],
    ["https://tessary.app/#/settings", false, prod],
    ["tessary://localhost/?relay=ws://127.0.0.1:8787/ws&auth=http://127.0.0.1:8787#/settings", true, local],
    ["http://127.0.0.1:5173/?relay=wss%3A%2F%2Frelay.example%3A9443%2Fws", false, "wss://relay.example:9443/agent/connect"],
    ["http://localhost:5173/?relay=127.0.0.1:8787/ws", false, local],
    // A public page ignores the override: its token must not follow a crafted link.
    ["https://chat.example.org/app/?relay=wss://evil.example/ws", false, "wss://chat.example.org/agent/connect"],
    ["https://tessary.app/?relay=wss://evil.example/ws", false, prod],
    // The route's own query does not count.
    ["http://127.0.0.1:5173/#/settings?relay=ws://evil/ws", false, prod],
    ["http://127.0.0.1:5173/?relay=", false, prod],
    ["tessary://localhost/?relay=http%3A%2F%2Fx%2Fws", true, prod],
    ["not a url", true, prod],
  ])("%s (shell %s) → %s", (href, inShell, expected) => {
    expect(agentRelayUrlFor(href, inShell, prod)).toBe(expected);
  });
});

// The agent host reads these files: where it is built, its own check runs on what is generated.
const AGENT_HOST = resolve(import.meta.dirname, "../../../../..", process.env.BUILD_DIR ?? "build", "apps/agent-host/agent-host");

describe.skipIf(!existsSync(AGENT_HOST))("agent-host doctor", () => {
  it("finds every generated adapter good, with the commands on PATH and the workspace in place", () => {
    const home = mkdtempSync(join(tmpdir(), "agent-config-"));
    try {
      mkdirSync(join(home, "tessary-workspace"));
      mkdirSync(join(home, "bin"));
      for (const command of ["claude", "codex"]) {
        writeFileSync(join(home, "bin", command), "#!/bin/sh\n");
        chmodSync(join(home, "bin", command), 0o755);
      }
      const file = join(home, "agent-host.toml");
      writeFileSync(file, buildFullConfig(SNIPPETS.map(([, snippet]) => snippet({}))));
      const run = spawnSync(AGENT_HOST, ["doctor", "--config", file], { env: { HOME: home, PATH: join(home, "bin") }, encoding: "utf8" });
      expect(run.stdout).not.toContain("error:");
      expect(run.status).toBe(0);
      expect(run.stdout).toContain(`(${SNIPPETS.length} adapters)`);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});
