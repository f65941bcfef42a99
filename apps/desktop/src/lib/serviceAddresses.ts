// The service addresses a page was opened with (the `relay` and `auth` query overrides) hold for
// the whole life of the window: a later page of the same window without the query — the top
// bar's logo link, a reload — would otherwise fall back to the built-in production service and
// send the stored session token there. They are kept in the window-scoped store.

// A link to a page on this machine may name other services; outside the desktop shell (whose
// own start page names its service, and which opens no link with a query of its own) only
// services on this machine count at once. Another host counts once the user has confirmed it
// in this window: the page would send it the passwords typed here and the session.

import { isDesktopShell } from "./agentHost";

const STORE_KEY = "tessary.service-addresses";
const CONFIRMED_KEY = "tessary.confirmed-service-hosts";
const NAMES = ["relay", "auth"] as const;

export type ServiceAddresses = Partial<Record<(typeof NAMES)[number], string>>;

function parse(href: string): URL | null {
  try {
    return new URL(href);
  } catch {
    return null;
  }
}

/** The overrides in the page's own query (before the route's "#"), or null when it has none. */
export function addressesIn(href: string): ServiceAddresses | null {
  const url = parse(href);
  if (url === null) return null;
  const found: ServiceAddresses = {};
  for (const name of NAMES) {
    const value = url.searchParams.get(name);
    if (value) found[name] = value;
  }
  return Object.keys(found).length > 0 ? found : null;
}

/** `href` with the remembered overrides in its query, unless it carries overrides of its own. */
export function withAddresses(href: string, remembered: ServiceAddresses | null): string {
  if (remembered === null || addressesIn(href) !== null) return href;
  const url = parse(href);
  if (url === null) return href;
  for (const name of NAMES) {
    const value = remembered[name];
    if (typeof value === "string" && value !== "") url.searchParams.set(name, value);
  }
  return url.href;
}

function readRemembered(): ServiceAddresses | null {
  try {
    const raw = sessionStorage.getItem(STORE_KEY);
    if (raw === null) return null;
    const value: unknown = JSON.parse(raw);
    if (value === null || typeof value !== "object") return null;
    const out: ServiceAddresses = {};
    for (const name of NAMES) {
      const v = (value as Record<string, unknown>)[name];
      if (typeof v === "string") out[name] = v;
    }
    return out;
  } catch {
    return null;
  }
}

/** The host an override names (a relay may be given as a bare host), or null. */
function hostOf(value: string): string | null {
  const url = parse(value.includes("://") ? value : `ws://${value}`);
  return url === null || url.host === "" ? null : url.host;
}

/** Whether the override names this machine: `localhost`, 127.0.0.0/8 or ::1. */
export function isLoopbackAddress(value: string): boolean {
  const host = hostOf(value);
  if (host === null) return false;
  const name = new URL(`ws://${host}`).hostname;
  return name === "localhost" || name === "[::1]" || /^127(\.\d{1,3}){3}$/.test(name);
}

function readConfirmed(): string[] {
  try {
    const value: unknown = JSON.parse(sessionStorage.getItem(CONFIRMED_KEY) ?? "[]");
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
  } catch {
    return [];
  }
}

/** Lets overrides naming these hosts count in this window. */
export function confirmServiceHosts(hosts: string[]): void {
  try {
    sessionStorage.setItem(CONFIRMED_KEY, JSON.stringify([...new Set([...readConfirmed(), ...hosts])]));
  } catch {
    // Unconfirmed, the overrides keep being left out.
  }
}

/** The hosts of `addresses` that are not this machine and were not confirmed, each once. */
export function unconfirmedHosts(addresses: ServiceAddresses | null): string[] {
  if (addresses === null || isDesktopShell()) return [];
  const confirmed = readConfirmed();
  const hosts = NAMES.map((n) => addresses[n])
    .filter((v): v is string => typeof v === "string" && !isLoopbackAddress(v))
    .map(hostOf)
    .filter((h): h is string => h !== null && !confirmed.includes(h));
  return [...new Set(hosts)];
}

/** `href` without the overrides that name hosts still to be confirmed. */
function withoutUnconfirmed(href: string): string {
  const waiting = unconfirmedHosts(addressesIn(href));
  const url = parse(href);
  if (waiting.length === 0 || url === null) return href;
  for (const name of NAMES) {
    const value = url.searchParams.get(name);
    const host = value === null ? null : hostOf(value);
    if (host !== null && waiting.includes(host)) url.searchParams.delete(name);
  }
  return url.href;
}

/** The page address with the overrides of this window, confirmed or not. */
function rawPageHref(): string {
  const href = location.href;
  const own = addressesIn(href);
  if (own === null) return withAddresses(href, readRemembered());
  try {
    sessionStorage.setItem(STORE_KEY, JSON.stringify(own));
  } catch {
    // A store that refuses (private mode) keeps only the current page's overrides.
  }
  return href;
}

/**
 * The page address the endpoint rules read: the current address, with the overrides this window
 * was opened with when the current page has none. A page that carries overrides replaces the
 * remembered ones. Overrides naming another host are left out until the user confirms it. The
 * rules that read it still decide whether an override counts.
 */
export function pageHref(): string | null {
  if (typeof location === "undefined") return null;
  return withoutUnconfirmed(rawPageHref());
}

/**
 * The hosts this page's overrides name that the user should confirm before they count: only on
 * a page on this machine (a page served from elsewhere ignores overrides anyway).
 */
export function hostsToConfirm(): string[] {
  if (typeof location === "undefined") return [];
  const page = parse(location.href);
  const local = page !== null && (page.protocol === "file:" || isLoopbackAddress(page.href));
  return local ? unconfirmedHosts(addressesIn(rawPageHref())) : [];
}

/** Drops this window's overrides, declined: from the address and from what the window keeps. */
export function forgetServiceAddresses(): void {
  try {
    sessionStorage.removeItem(STORE_KEY);
  } catch {
    // Nothing kept.
  }
  const url = parse(location.href);
  if (url === null) return;
  for (const name of NAMES) url.searchParams.delete(name);
  history.replaceState(history.state, "", url.href);
}
