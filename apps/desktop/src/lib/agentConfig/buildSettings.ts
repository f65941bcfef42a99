// Build settings of the generated agent host file; vite.config.ts defines both with defaults.
declare const __AGENT_AUTH_TOKEN__: string;
declare const __AGENT_RELAY_URL__: string;

/** The token the agent host presents to the relay; the shipped value is a placeholder. */
export const AGENT_AUTH_TOKEN: string = __AGENT_AUTH_TOKEN__;

/** The production relay's agent endpoint. */
export const PRODUCTION_AGENT_RELAY_URL: string = __AGENT_RELAY_URL__;
