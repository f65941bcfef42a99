import { isDesktopShell } from "../agentHost";
import { pageHref } from "../serviceAddresses";

/** Production service host, shared with the relay; a build may replace it with VITE_TESSARY_SERVICE_HOST. */
const DEFAULT_PRODUCTION_HOST = "tessary.app";

// Absent when this module runs outside a Vite build (Node tools and tests).
const buildEnv: Partial<ImportMetaEnv> = import.meta.env ?? {};
const configuredHost: unknown = buildEnv.VITE_TESSARY_SERVICE_HOST;

/** The production account service origin: https, the service host, no path. */
export const PROD_AUTH_BASE = `https://${
  typeof configuredHost === "string" && configuredHost !== "" ? configuredHost : DEFAULT_PRODUCTION_HOST
}`;

// The port the local service listens on by default.
const LOCAL_AUTH_BASE = "http://127.0.0.1:8787";

export interface PageContext {
  /** The page address, or null when there is none. */
  href: string | null;
  /** Whether the desktop shell's bridge is present. */
  inShell: boolean;
  /** Whether this is a release build. */
  release: boolean;
}

/** The account service origin for the given page, without a trailing "/". */
export function authBaseFor({ href, inShell, release }: PageContext): string {
  const url = parseUrl(href);
  const local = !url || url.protocol === "file:" || isLoopbackName(url.hostname);
  // Only the query before the route's "#" counts. A page served from a public origin ignores it:
  // a crafted link must not send the passwords typed there to another host.
  const override = url?.searchParams.get("auth");
  if (override && (inShell || local) && isHttpUrl(override)) {
    return override.endsWith("/") ? override.slice(0, -1) : override;
  }
  // The shell serves the client from its own scheme on the loopback name, so it must come first.
  if (inShell && release) return PROD_AUTH_BASE;
  if (local) return LOCAL_AUTH_BASE;
  return `${url.protocol}//${url.host}`;
}

function isLoopbackName(hostname: string): boolean {
  return hostname === "localhost" || hostname === "127.0.0.1";
}

function isHttpUrl(text: string): boolean {
  const u = parseUrl(text);
  return u !== null && (u.protocol === "http:" || u.protocol === "https:");
}

function parseUrl(href: string | null): URL | null {
  if (!href) return null;
  try {
    return new URL(href);
  } catch {
    return null;
  }
}

/** Evaluated anew for every request: the page address may change the override. */
export function inferAuthBase(): string {
  return authBaseFor({
    href: pageHref(),
    inShell: isDesktopShell(),
    release: buildEnv.PROD === true,
  });
}
