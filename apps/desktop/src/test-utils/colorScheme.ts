// A controllable `prefers-color-scheme` for jsdom, which has no matchMedia of its own.
type Listener = (e: MediaQueryListEvent) => void;

let dark = false;
const listeners = new Set<Listener>();

export function mockColorScheme(prefersDark: boolean): void {
  dark = prefersDark;
  window.matchMedia = (query: string) =>
    ({
      get matches() {
        return query.includes("dark") ? dark : !dark;
      },
      media: query,
      onchange: null,
      addEventListener: (_: string, l: Listener) => listeners.add(l),
      removeEventListener: (_: string, l: Listener) => listeners.delete(l),
      addListener: (l: Listener) => listeners.add(l),
      removeListener: (l: Listener) => listeners.delete(l),
      dispatchEvent: () => true,
    }) as unknown as MediaQueryList;
}

/** Flips the system preference and tells every listener, as a real system change would. */
export function changeColorScheme(prefersDark: boolean): void {
  dark = prefersDark;
  for (const l of [...listeners]) l({ matches: dark } as MediaQueryListEvent);
}

export function colorSchemeListenerCount(): number {
  return listeners.size;
}
