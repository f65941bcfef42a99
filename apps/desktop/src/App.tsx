import { createHashRouter, RouterProvider, type RouteObject } from "react-router";
import { AppShell } from "./components/AppShell";
import { ChatLayout } from "./components/ChatLayout";
import { EmptyState } from "./components/EmptyState";
import { RequireAuth } from "./components/RequireAuth";
import { DialogProvider } from "./components/dialogs/DialogProvider";
import { AuthProvider } from "./lib/auth/AuthProvider";
import { AuthSuccessPage } from "./pages/AuthSuccessPage";
import { ChangePasswordPage } from "./pages/ChangePasswordPage";
import { ForgotPasswordPage } from "./pages/ForgotPasswordPage";
import { InvitePage } from "./pages/InvitePage";
import { LoginPage } from "./pages/LoginPage";
import { NotFoundPage } from "./pages/NotFoundPage";
import { ResetPasswordPage } from "./pages/ResetPasswordPage";
import { RoomPage } from "./pages/RoomPage";
import { SettingsPage } from "./pages/SettingsPage";

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <AppShell />,
    children: [
      { index: true, element: <LoginPage /> },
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

// Made once for the window: made during a render, StrictMode's second render would make a
// second router that nobody disposes.
let appRouter: ReturnType<typeof createHashRouter> | null = null;

export function App() {
  appRouter ??= createHashRouter(routes);
  const router = appRouter;
  return (
    <DialogProvider>
      <AuthProvider>
        <RouterProvider router={router} />
      </AuthProvider>
    </DialogProvider>
  );
}
