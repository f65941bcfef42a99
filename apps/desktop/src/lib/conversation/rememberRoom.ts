import { getStorage, notifyRoomsChanged } from "../storage";
import { newRoom } from "./roomSummary";

/**
 * Puts a room the user joined elsewhere (through an invitation) into the room list, so it
 * can be found again; a room already listed keeps its record. Store failures are not shown.
 */
export async function rememberRoom(id: string, name: string): Promise<void> {
  try {
    const store = await getStorage();
    if (await store.getRoom(id)) return;
    await store.upsertRoom(newRoom(id, name));
    notifyRoomsChanged();
  } catch {
    // The list simply stays as it was.
  }
}
