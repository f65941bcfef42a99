import { isDesktopShell } from "../agentHost";
import { ensureWs } from "../room/relayUrl";
import { pageHref } from "../serviceAddresses";
import { PRODUCTION_AGENT_RELAY_URL } from "./buildSettings";

/** Where agent hosts connect on a relay. */
export const AGENT_CONNECT_PATH = "/agent/connect";

/**
 * The relay endpoint written into a generated file. A page opened with a `relay` override talks to
 * that relay, so the agent host must connect to the same host and scheme; otherwise the production
 * endpoint of the build applies. The file carries the agent host's token, so, as for the account
 * service, the override only counts in the shell or on a local page: a crafted link to a public
 * page must not point the agent host (and its token) at another host.
 */
export function agentRelayUrlFor(
  href: string | null,
  inShell: boolean,
  production: string = PRODUCTION_AGENT_RELAY_URL,
): string {
  if (href === null) return production;
  let page: URL;
  try {
    page = new URL(href);
  } catch {
    return production;
  }
  const local = page.protocol === "file:" || page.hostname === "localhost" || page.hostname === "127.0.0.1";
  // URL keeps the fragment apart, so this is the page's own query, not the route's.
  const override = page.searchParams.get("relay");
  if (!override || !(inShell || local)) return production;
  // A bare host gets the ws scheme, as the relay client does; any other scheme is not a relay.
  if (override.includes("://") && !/^wss?:\/\//.test(override)) return production;
  try {
    const relay = new URL(ensureWs(override));
    return `${relay.protocol}//${relay.host}${AGENT_CONNECT_PATH}`;
  } catch {
    return production;
  }
}

/** The endpoint for the page the client runs in now. */
export function currentAgentRelayUrl(): string {
  return agentRelayUrlFor(pageHref(), isDesktopShell());
}
