import { createContext } from "react";

/** What a failed own message offers; the room page provides them for its session. */
export interface DeliveryActions {
  retry: (id: string) => void;
  discard: (id: string) => void;
}

export const DeliveryActionsContext = createContext<DeliveryActions | null>(null);
