export {
  AGENT_HOST_CONFIG_PATH,
  AGENT_HOST_RUN_COMMAND,
  DEFAULT_DEVICE_ID,
  buildFullConfig,
  type FullConfigOptions,
} from "./buildFullConfig";
export { agentRelayUrlFor, currentAgentRelayUrl } from "./relayEndpoint";
export {
  ANTHROPIC_KEY_PREFIX,
  OPENAI_KEY_PREFIX,
  SNIPPET_DEFAULTS,
  anthropicApiSnippet,
  claudeProSnippet,
  codexProSnippet,
  ollamaSnippet,
  openaiApiSnippet,
  type SnippetValues,
} from "./snippets";
export { jsonInLiteral, tomlBasic } from "./tomlText";
