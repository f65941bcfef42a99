import { isDesktopShell } from "../agentHost";
import { ensureWs } from "../room/relayUrl";
import { pageHref } from "../serviceAddresses";
import { PRODUCTION_AGENT_RELAY_URL } from "./buildSettings";

/** Where agent hosts connect on a relay. */
export const AGENT_CONNECT_PATH = "/agent/connect";

/**
 * The relay endpoint written into a generated file: the relay that the page's own rooms use, so
 * that the agent host meets the people it serves.
 * - A `relay` override names it. The file carries the agent host's token, so, as for the account
 *   service, the override only counts in the shell or on a local page: a crafted link to a public
 *   page must not point the agent host (and its token) at another host.
 * - The shell, a local page and a page of the production host use the production endpoint of
 *   the build.
 * - Any other web page was served by a server of its own, whose relay is at the page's origin.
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
  if (override && (inShell || local)) {
    // A bare host gets the ws scheme, as the relay client does; any other scheme is not a relay.
    if (override.includes("://") && !/^wss?:\/\//.test(override)) return production;
    try {
      const relay = new URL(ensureWs(override));
      return `${relay.protocol}//${relay.host}${AGENT_CONNECT_PATH}`;
    } catch {
      return production;
    }
  }
  if (inShell || local) return production;
  if (page.protocol !== "http:" && page.protocol !== "https:") return production;
  if (page.host === hostOf(production)) return production;
  return `${page.protocol === "https:" ? "wss" : "ws"}://${page.host}${AGENT_CONNECT_PATH}`;
}

function hostOf(url: string): string | null {
  try {
    return new URL(url).host;
  } catch {
    return null;
  }
}

/** The endpoint for the page the client runs in now. */
export function currentAgentRelayUrl(): string {
  return agentRelayUrlFor(pageHref(), isDesktopShell());
}
