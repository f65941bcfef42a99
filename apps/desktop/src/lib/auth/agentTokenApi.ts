import { call } from "./authApi";
import { inferAuthBase } from "./authBase";

/** An agent token bound to the signed-in account; `token` is given only once, at creation. */
export interface CreatedAgentToken {
  id: string;
  token: string;
  label: string;
  created_at: number;
  last_used_at: number | null;
}

/** Creates a token with which an agent host joins only the rooms the account belongs to. */
export const createAgentToken = (session: string, label: string) =>
  call<CreatedAgentToken>(inferAuthBase(), "/auth/agent-tokens", {
    method: "POST",
    headers: { Authorization: `Bearer ${session}` },
    body: JSON.stringify({ label }),
  });
