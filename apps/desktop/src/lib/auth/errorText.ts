import { AuthApiError } from "./authApi";
import { InviteApiError } from "./inviteApi";

/** What a screen shows for a failed account call: the service's own text when it refused. */
export function errorText(err: unknown): string {
  if (err instanceof AuthApiError) return err.serverMessage;
  if (err instanceof Error) return err.message;
  return "未知错误";
}

/** The invitation screens' rule: the service's text, else the error's text form. */
export function inviteErrorText(err: unknown): string {
  if (err instanceof InviteApiError) return err.serverMessage;
  return err instanceof Error ? err.message : String(err);
}
