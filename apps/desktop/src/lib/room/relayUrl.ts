import { pageHref } from "../serviceAddresses";

export interface RelayConfig {
  /** The WebSocket endpoint, without query. */
  wsUrl: string;
}

/** The relay of a server on this machine: the default of development and of file pages. */
const LOOPBACK_WS = "ws://127.0.0.1:8787/ws";

/** Production service host; a build may replace it with VITE_TESSARY_SERVICE_HOST. */
const DEFAULT_PRODUCTION_HOST = "tessary.app";

export interface RelayEnv {
  /** The page address, or null when there is none. */
  href: string | null;
  /** A production build. */
  production: boolean;
  /** The desktop shell's bridge object is present. */
  inShell: boolean;
  productionHost: string;
}

function currentEnv(): RelayEnv {
  // Absent when the engine runs outside a Vite build (Node tools and tests).
  const build: Partial<ImportMetaEnv> = import.meta.env ?? {};
  const configured: unknown = build.VITE_TESSARY_SERVICE_HOST;
  return {
    href: pageHref(),
    production: build.PROD === true,
    inShell: typeof window !== "undefined" && "__TESSARY__" in window,
    productionHost: typeof configured === "string" && configured !== "" ? configured : DEFAULT_PRODUCTION_HOST,
  };
}

export function ensureWs(value: string): string {
  // Only a bare host:port/path gets a scheme; another scheme stays, and is then refused.
  return value.includes("://") ? value : `ws://${value}`;
}

export function inferRelayUrl(env: RelayEnv = currentEnv()): RelayConfig {
  const page = env.href === null ? null : safeUrl(env.href);
  // URL keeps the fragment apart, so `search` is the page's own query, not the route's.
  const local = page === null || page.protocol === "file:" || page.hostname === "localhost" || page.hostname === "127.0.0.1";
  // A page served from a public origin ignores the override: a crafted link must not send the
  // session token, which travels with the socket, to another host.
  const override = page?.searchParams.get("relay");
  if (override && (local || env.inShell) && isWsUrl(ensureWs(override))) return { wsUrl: ensureWs(override) };
  if (env.production && env.inShell) return { wsUrl: `wss://${env.productionHost}/ws` };
  if (local) return { wsUrl: LOOPBACK_WS };
  return { wsUrl: `${page.protocol === "https:" ? "wss" : "ws"}://${page.host}/ws` };
}

function isWsUrl(text: string): boolean {
  const u = safeUrl(text);
  return u !== null && (u.protocol === "ws:" || u.protocol === "wss:");
}

function safeUrl(href: string): URL | null {
  try {
    return new URL(href);
  } catch {
    return null;
  }
}
