// Where a context menu opens so that it stays inside the window.

/** The box the room menu is kept inside with; its real size is close to this. */
export const ROOM_MENU_BOX = { width: 180, height: 130 };
/** Distance kept from the window's right and bottom edges. */
export const MENU_EDGE_GAP = 4;

export function placeMenu(
  x: number,
  y: number,
  windowWidth: number,
  windowHeight: number,
  box: { width: number; height: number } = ROOM_MENU_BOX,
): { left: number; top: number } {
  return {
    left: Math.max(0, Math.min(x, windowWidth - box.width - MENU_EDGE_GAP)),
    top: Math.max(0, Math.min(y, windowHeight - box.height - MENU_EDGE_GAP)),
  };
}
