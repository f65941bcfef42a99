import { jsonInLiteral, tomlBasic } from "./tomlText";

// One `[[adapter]]` entry per template. Padding is part of the format people read: keys are padded
// so "=" lines up (column 14 in CLI entries, 13 inside usages, 17 in HTTP entries).

/** Form values by field key; a missing or empty value falls back to the template's default. */
export type SnippetValues = Readonly<Record<string, string | undefined>>;

export const OPENAI_KEY_PREFIX = "sk-";
export const ANTHROPIC_KEY_PREFIX = "sk-ant-";
/** Stands in for a key the user has not typed yet, so the file still shows where it goes. */
const KEY_PLACEHOLDER = "REPLACE-ME";

export const SNIPPET_DEFAULTS = {
  "claude-pro": { id: "claude" },
  "codex-pro": { id: "codex" },
  "openai-api": { id: "gpt", model: "gpt-4o" },
  "anthropic-api": { id: "claude-api", model: "claude-3-5-sonnet-latest" },
  ollama: { id: "llama3", model: "llama3", url: "http://127.0.0.1:11434/api/generate" },
} as const;

const OPENAI_URL = "https://api.openai.com/v1/chat/completions";
const ANTHROPIC_URL = "https://api.anthropic.com/v1/messages";
const ANTHROPIC_VERSION = "2023-06-01";

function pick(values: SnippetValues, key: string, fallback: string): string {
  const v = values[key];
  return v === undefined || v === "" ? fallback : v;
}

interface Usage {
  label: string;
  template: string;
  description: string;
}

interface CliAdapter {
  id: string;
  command: string;
  args: string;
  description: string;
  usages: readonly Usage[];
}

function cliSnippet(a: CliAdapter): string {
  const lines = [
    "[[adapter]]",
    `id           = "${tomlBasic(a.id)}"`,
    `kind         = "cli"`,
    `command      = "${a.command}"`,
    `args         = ${a.args}`,
    `trust_scope  = "confirm-once"`,
    `description  = "${a.description}"`,
  ];
  for (const u of a.usages) {
    lines.push(
      "",
      "[[adapter.usages]]",
      `label       = "${u.label}"`,
      `template    = "${u.template}"`,
      `description = "${u.description}"`,
    );
  }
  return lines.join("\n");
}

interface HttpAdapter {
  id: string;
  url: string;
  trustScope: string;
  description: string;
  seconds: number;
  format: string;
  streamPath: string;
  body: string;
  responsePath: string;
  /** Already-formatted header lines, without their indent. */
  headers: readonly string[];
}

function httpSnippet(a: HttpAdapter): string {
  const lines = [
    "[[adapter]]",
    `id              = "${tomlBasic(a.id)}"`,
    `kind            = "http"`,
    `url             = "${tomlBasic(a.url)}"`,
    `trust_scope     = "${a.trustScope}"`,
    `description     = "${a.description}"`,
    `timeout_seconds = ${a.seconds}`,
    `stream          = true`,
    `stream_format   = "${a.format}"`,
    `stream_path     = "${a.streamPath}"`,
    "",
    `  body_template = '''`,
    a.body,
    `'''`,
    `  response_path = "${a.responsePath}"`,
  ];
  if (a.headers.length > 0) {
    lines.push("", "  [adapter.headers]", ...a.headers.map((h) => `  ${h}`));
  }
  return lines.join("\n");
}

const INTERACTIVE_USAGE: Usage = { label: "interactive <prompt>", template: "interactive ", description: "打开可交互终端会话" };

export function claudeProSnippet(values: SnippetValues): string {
  return cliSnippet({
    id: pick(values, "id", SNIPPET_DEFAULTS["claude-pro"].id),
    command: "claude",
    args: `["-p"]`,
    description: "Claude Code (Pro 订阅) · 写代码 / 跑命令",
    usages: [
      { label: "-p <prompt>", template: "-p ", description: "one-shot prompt" },
      INTERACTIVE_USAGE,
      { label: "--continue", template: "--continue ", description: "继续上一次会话" },
    ],
  });
}

export function codexProSnippet(values: SnippetValues): string {
  return cliSnippet({
    id: pick(values, "id", SNIPPET_DEFAULTS["codex-pro"].id),
    command: "codex",
    args: "[]",
    description: "Codex (ChatGPT Plus 订阅) · 代码生成 / 编辑",
    usages: [{ label: "exec <prompt>", template: "exec ", description: "一次性执行" }, INTERACTIVE_USAGE],
  });
}

export function openaiApiSnippet(values: SnippetValues): string {
  const d = SNIPPET_DEFAULTS["openai-api"];
  const model = pick(values, "model", d.model);
  const key = pick(values, "api_key", OPENAI_KEY_PREFIX + KEY_PLACEHOLDER);
  return httpSnippet({
    id: pick(values, "id", d.id),
    url: OPENAI_URL,
    trustScope: "confirm-once",
    description: `OpenAI ${tomlBasic(model)} (API) · 流式`,
    seconds: 120,
    format: "openai-sse",
    streamPath: "choices.0.delta.content",
    body: `{"model":"${jsonInLiteral(model)}","stream":true,"messages":[{"role":"user","content":{prompt}}]}`,
    responsePath: "choices.0.message.content",
    headers: [`"Authorization" = "Bearer ${tomlBasic(key)}"`],
  });
}

export function anthropicApiSnippet(values: SnippetValues): string {
  const d = SNIPPET_DEFAULTS["anthropic-api"];
  const model = pick(values, "model", d.model);
  const key = pick(values, "api_key", ANTHROPIC_KEY_PREFIX + KEY_PLACEHOLDER);
  return httpSnippet({
    id: pick(values, "id", d.id),
    url: ANTHROPIC_URL,
    trustScope: "confirm-once",
    description: `Anthropic ${tomlBasic(model)} (API) · 流式`,
    seconds: 120,
    format: "anthropic-sse",
    streamPath: "delta.text",
    body: `{"model":"${jsonInLiteral(model)}","max_tokens":2048,"stream":true,"messages":[{"role":"user","content":{prompt}}]}`,
    responsePath: "content.0.text",
    headers: [`"x-api-key"          = "${tomlBasic(key)}"`, `"anthropic-version"  = "${ANTHROPIC_VERSION}"`],
  });
}

export function ollamaSnippet(values: SnippetValues): string {
  const d = SNIPPET_DEFAULTS.ollama;
  const model = pick(values, "model", d.model);
  return httpSnippet({
    id: pick(values, "id", d.id),
    url: pick(values, "url", d.url),
    trustScope: "auto",
    description: `本地 Ollama ${tomlBasic(model)} · 完全离线`,
    seconds: 300,
    format: "ndjson",
    streamPath: "response",
    body: `{"model":"${jsonInLiteral(model)}","prompt":{prompt},"stream":true}`,
    responsePath: "response",
    headers: [],
  });
}
