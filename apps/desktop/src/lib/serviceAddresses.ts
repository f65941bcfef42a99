// The service addresses a page was opened with (the `relay` and `auth` query overrides) hold for
// the whole life of the window: a later page of the same window without the query — the top
// bar's logo link, a reload — would otherwise fall back to the built-in production service and
// send the stored session token there. They are kept in the window-scoped store.

const STORE_KEY = "tessary.service-addresses";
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

/**
 * The page address the endpoint rules read: the current address, with the overrides this window
 * was opened with when the current page has none. A page that carries overrides replaces the
 * remembered ones. The rules that read it still decide whether an override counts.
 */
export function pageHref(): string | null {
  if (typeof location === "undefined") return null;
  const href = location.href;
  const own = addressesIn(href);
  if (own !== null) {
    try {
      sessionStorage.setItem(STORE_KEY, JSON.stringify(own));
    } catch {
      // A store that refuses (private mode) keeps only the current page's overrides.
    }
    return href;
  }
  return withAddresses(href, readRemembered());
}
