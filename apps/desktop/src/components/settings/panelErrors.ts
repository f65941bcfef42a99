import { AuthApiError } from "../../lib/auth/authApi";

/** What the panel shows for a failed account call: the service's own text when it refused. */
export function panelErrorText(err: unknown): string {
  if (err instanceof AuthApiError) return err.serverMessage;
  return err instanceof Error ? err.message : String(err);
}
