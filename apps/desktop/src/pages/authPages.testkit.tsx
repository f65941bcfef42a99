// Helpers for the sign-in and invitation screen tests: a router that shows where a screen leads.
import { render } from "@testing-library/react";
import { useSyncExternalStore, type ReactNode } from "react";
import { createMemoryRouter, RouterProvider, useLocation } from "react-router";
import { vi } from "vitest";
import type { AuthState, AuthStatus, AuthUser } from "../lib/auth/AuthProvider";
import { DialogProvider } from "../components/dialogs/DialogProvider";

export const testUser: AuthUser = {
  id: "usr_1",
  email: "ann@example.org",
  display_name: null,
  username: null,
  avatar_url: null,
};

/** A session state with every operation mocked; tests change members as they need. */
export function fakeAuth(status: AuthStatus = "anonymous"): AuthState {
  const signedIn = status === "authenticated";
  return {
    status,
    user: signedIn ? testUser : null,
    session: signedIn ? "tok-1" : null,
    offline: false,
    signInWithSession: vi.fn(async () => {}),
    signUpWithPassword: vi.fn(async () => {}),
    signInWithPassword: vi.fn(async () => {}),
    signOut: vi.fn(async () => {}),
    setUser: vi.fn(),
  };
}

// The session state the mocked `useAuth` reads; replacing it redraws every reader.
let current: AuthState = fakeAuth();
const readers = new Set<() => void>();

export function setAuth(next: AuthState): AuthState {
  current = next;
  for (const r of [...readers]) r();
  return next;
}

export function getAuth(): AuthState {
  return current;
}

/** Stands in for `useAuth` through `vi.mock`. */
export function useFakeAuth(): AuthState {
  return useSyncExternalStore(
    (r) => {
      readers.add(r);
      return () => readers.delete(r);
    },
    () => current,
  );
}

function Where() {
  const loc = useLocation();
  return <div data-testid="where">{loc.pathname + loc.search}</div>;
}

/** Renders `element` at `path` (matched by `pattern`); every other address shows where it is. */
export function renderAt(element: ReactNode, path: string, pattern = path.split("?")[0]!) {
  const router = createMemoryRouter(
    [
      { path: pattern, element },
      { path: "*", element: <Where /> },
    ],
    { initialEntries: ["/start", path], initialIndex: 1 },
  );
  const view = render(
    <DialogProvider>
      <RouterProvider router={router} />
    </DialogProvider>,
  );
  return { router, ...view };
}

/** A rejected promise with the given error, for mocked operations. */
export const fail = (err: unknown) => () => Promise.reject(err);
