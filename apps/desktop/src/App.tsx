import { HashRouter, useRoutes, type RouteObject } from "react-router";
import { AppShell } from "./components/AppShell";
import { ChatLayout } from "./components/ChatLayout";
import { EmptyState } from "./components/EmptyState";
import { RequireAuth } from "./components/RequireAuth";
import { ServiceHostGate } from "./components/ServiceHostGate";
import { StartRoute } from "./components/StartRoute";
import { DialogProvider } from "./components/dialogs/DialogProvider";
import { lazyView } from "./components/lazyView";
import { AuthProvider } from "./lib/auth/AuthProvider";
import { NotFoundPage } from "./pages/NotFoundPage";

// The room list is the first screen; every other page is fetched when it is first opened.
const LoginPage = lazyView(() => import("./pages/LoginPage").then((m) => m.LoginPage));
const AuthSuccessPage = lazyView(() => import("./pages/AuthSuccessPage").then((m) => m.AuthSuccessPage));
const ForgotPasswordPage = lazyView(() => import("./pages/ForgotPasswordPage").then((m) => m.ForgotPasswordPage));
const ResetPasswordPage = lazyView(() => import("./pages/ResetPasswordPage").then((m) => m.ResetPasswordPage));
const ChangePasswordPage = lazyView(() => import("./pages/ChangePasswordPage").then((m) => m.ChangePasswordPage));
const SettingsPage = lazyView(() => import("./pages/SettingsPage").then((m) => m.SettingsPage));
const InvitePage = lazyView(() => import("./pages/InvitePage").then((m) => m.InvitePage));
const RoomPage = lazyView(() => import("./pages/RoomPage").then((m) => m.RoomPage));

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <AppShell />,
    children: [
      { index: true, element: <StartRoute signIn={<LoginPage />} /> },
      { path: "auth-success", element: <AuthSuccessPage /> },
      { path: "forgot-password", element: <ForgotPasswordPage /> },
      { path: "reset-password", element: <ResetPasswordPage /> },
      { path: "change-password", element: <ChangePasswordPage /> },
      {
        path: "settings",
        element: (
          <RequireAuth>
            <SettingsPage />
          </RequireAuth>
        ),
      },
      { path: "invite/:token", element: <InvitePage /> },
      {
        path: "rooms",
        element: (
          <RequireAuth>
            <ChatLayout />
          </RequireAuth>
        ),
        children: [
          { index: true, element: <EmptyState /> },
          { path: ":roomId", element: <RoomPage /> },
        ],
      },
      { path: "*", element: <NotFoundPage /> },
    ],
  },
];

// The plain hash router, not the data router: the client uses no loaders, actions or fetchers,
// and the data router's code would make up a fifth of what the first screen has to fetch.
function Routes() {
  return useRoutes(routes);
}

export function App() {
  return (
    <DialogProvider>
      <ServiceHostGate>
        <AuthProvider>
          <HashRouter>
            <Routes />
          </HashRouter>
        </AuthProvider>
      </ServiceHostGate>
    </DialogProvider>
  );
}
