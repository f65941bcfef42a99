import {
  ANTHROPIC_KEY_PREFIX,
  OPENAI_KEY_PREFIX,
  SNIPPET_DEFAULTS,
  anthropicApiSnippet,
  claudeProSnippet,
  codexProSnippet,
  ollamaSnippet,
  openaiApiSnippet,
} from "../agentConfig";
import type { AdapterTemplate } from "./types";

const TEMPLATES: readonly AdapterTemplate[] = [
  {
    id: "claude-pro",
    label: "Claude (Pro 订阅)",
    description: "本机 claude CLI · OAuth 登录走你的 Pro 订阅 · 不需要 API key",
    defaultTrustScope: "confirm-once",
    preInstall: ["npm install -g @anthropic-ai/claude-code", "claude   # 跟着浏览器 OAuth 登录一次"],
    fields: [
      {
        key: "id",
        label: "Adapter ID (Web 端 @ 后面用的名字)",
        type: "text",
        required: true,
        default: SNIPPET_DEFAULTS["claude-pro"].id,
        placeholder: "claude",
      },
    ],
    toToml: claudeProSnippet,
  },
  {
    id: "codex-pro",
    label: "Codex (ChatGPT Plus 订阅)",
    description: "本机 codex CLI · ChatGPT Plus 订阅 · 不需要 API key",
    defaultTrustScope: "confirm-once",
    preInstall: ["npm install -g @openai/codex", "codex   # 一次性 OAuth"],
    fields: [{ key: "id", label: "Adapter ID", type: "text", required: true, default: SNIPPET_DEFAULTS["codex-pro"].id }],
    toToml: codexProSnippet,
  },
  {
    id: "openai-api",
    label: "OpenAI API (按 token 计费)",
    description: `需要 ${OPENAI_KEY_PREFIX} 开头的 API key, 流式 token-by-token 输出`,
    defaultTrustScope: "confirm-once",
    fields: [
      { key: "id", label: "Adapter ID", type: "text", required: true, default: SNIPPET_DEFAULTS["openai-api"].id },
      {
        key: "model",
        label: "Model",
        type: "select",
        required: true,
        default: SNIPPET_DEFAULTS["openai-api"].model,
        options: ["gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "o1-mini"],
      },
      {
        key: "api_key",
        label: "OpenAI API Key",
        type: "password",
        required: true,
        secret: true,
        placeholder: `${OPENAI_KEY_PREFIX}...`,
        help: "https://platform.openai.com/api-keys",
      },
    ],
    toToml: openaiApiSnippet,
  },
  {
    id: "anthropic-api",
    label: "Anthropic API (按 token 计费)",
    description: `需要 ${ANTHROPIC_KEY_PREFIX} 开头的 API key, 流式`,
    defaultTrustScope: "confirm-once",
    fields: [
      { key: "id", label: "Adapter ID", type: "text", required: true, default: SNIPPET_DEFAULTS["anthropic-api"].id },
      {
        key: "model",
        label: "Model",
        type: "select",
        required: true,
        default: SNIPPET_DEFAULTS["anthropic-api"].model,
        options: ["claude-3-5-sonnet-latest", "claude-3-5-haiku-latest", "claude-3-opus-latest"],
      },
      {
        key: "api_key",
        label: "Anthropic API Key",
        type: "password",
        required: true,
        secret: true,
        placeholder: `${ANTHROPIC_KEY_PREFIX}...`,
        help: "https://console.anthropic.com/settings/keys",
      },
    ],
    toToml: anthropicApiSnippet,
  },
  {
    id: "ollama",
    label: "本地 Ollama (完全离线)",
    description: "本机跑 ollama serve · 无需 API key · 隐私 + 免费",
    defaultTrustScope: "auto",
    preInstall: ["brew install ollama   # 或 https://ollama.com/download", "ollama serve", "ollama pull llama3   # 或其他模型"],
    fields: [
      { key: "id", label: "Adapter ID", type: "text", required: true, default: SNIPPET_DEFAULTS.ollama.id },
      {
        key: "model",
        label: "Model (须先 ollama pull)",
        type: "text",
        required: true,
        default: SNIPPET_DEFAULTS.ollama.model,
        placeholder: "llama3 / qwen2.5 / mistral / ...",
      },
      { key: "url", label: "Ollama URL", type: "text", required: true, default: SNIPPET_DEFAULTS.ollama.url },
    ],
    toToml: ollamaSnippet,
  },
];

/** The five presets, always in catalogue order. */
export function listAdapterTemplates(): readonly AdapterTemplate[] {
  return TEMPLATES;
}

/** Lookup by template id (not adapter id). */
export function getAdapterTemplate(id: string): AdapterTemplate | undefined {
  return TEMPLATES.find((t) => t.id === id);
}

/** A fresh form: each field's default, or empty text. */
export function initialFormValues(template: AdapterTemplate): Record<string, string> {
  return Object.fromEntries(template.fields.map((f) => [f.key, f.default ?? ""]));
}
