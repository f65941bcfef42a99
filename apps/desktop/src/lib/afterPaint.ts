/** Longest wait for a frame: a hidden window draws none, and the work must still run. */
export const PAINT_WAIT_MS = 500;

/**
 * Calls `work` once, after the screen as it stands has been painted: two frames on, so a
 * render scheduled just before is in the first of them. Returns the cancel.
 */
export function afterPaint(work: () => void): () => void {
  let frame = 0;
  let soon: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => {
    cancelAnimationFrame(frame);
    clearTimeout(soon);
    clearTimeout(fallback);
  };
  const run = () => {
    cancel();
    work();
  };
  const fallback = setTimeout(run, PAINT_WAIT_MS);
  frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(() => {
      // The frame's own task must end before its paint: start the work in a task of its own.
      soon = setTimeout(run, 0);
    });
  });
  return cancel;
}
