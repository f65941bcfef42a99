// Device traits the terminal block adapts to.

/** Narrower than this counts as a small screen for the terminal's font. */
export const SMALL_SCREEN_MAX_WIDTH_PX = 600;

/** A touch device: the primary pointer is coarse and cannot hover. */
export function isTouchPrimary(): boolean {
  return window.matchMedia?.("(pointer: coarse) and (hover: none)").matches ?? false;
}

export function isSmallScreen(): boolean {
  return isTouchPrimary() || window.innerWidth < SMALL_SCREEN_MAX_WIDTH_PX;
}
