import { createContext } from "react";

/**
 * Lets a piece inside a list row ask the virtual list to keep that row mounted while it is
 * scrolled away, e.g. while an enlarged picture covers the window. Outside a list it does nothing.
 */
export const KeepRowMounted = createContext<(keep: boolean) => void>(() => {});
