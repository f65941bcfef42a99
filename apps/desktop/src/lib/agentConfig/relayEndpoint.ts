import { ensureWs } from "../room/relayUrl";
import { PRODUCTION_AGENT_RELAY_URL } from "./buildSettings";

/** Where agent hosts connect on a relay. */
export const AGENT_CONNECT_PATH = "/agent/connect";

/**
 * The relay endpoint written into a generated file. A page opened with a `relay` override talks to
 * that relay, so the agent host must connect to the same host and scheme; otherwise the production
 * endpoint of the build applies.
 */
export function agentRelayUrlFor(href: string | null, production: string = PRODUCTION_AGENT_RELAY_URL): string {
  if (href === null) return production;
  let override: string | null;
  try {
    // URL keeps the fragment apart, so this is the page's own query, not the route's.
    override = new URL(href).searchParams.get("relay");
  } catch {
    return production;
  }
  if (!override) return production;
  try {
    const relay = new URL(ensureWs(override));
    if (relay.protocol !== "ws:" && relay.protocol !== "wss:") return production;
    return `${relay.protocol}//${relay.host}${AGENT_CONNECT_PATH}`;
  } catch {
    return production;
  }
}

/** The endpoint for the page the client runs in now. */
export function currentAgentRelayUrl(): string {
  return agentRelayUrlFor(typeof location === "undefined" ? null : location.href);
}
