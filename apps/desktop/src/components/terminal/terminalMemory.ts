// What a terminal block remembers while it is scrolled away and its widget is gone: that it
// was shown already (it takes the keyboard only the first time), the size last reported to
// the remote terminal (a redraw at the same size reports nothing), and the height its frame
// last had (it comes back at that height instead of jumping). The output itself is kept by
// the room, bounded, and replayed into the new widget.
import { SizeReporter } from "./sizeReports";

export class TerminalMemory {
  readonly reporter = new SizeReporter();
  private shownBefore = false;
  private height = "";

  /** Whether the block was shown before; from now on it was. */
  markShown(): boolean {
    const before = this.shownBefore;
    this.shownBefore = true;
    return before;
  }

  get shown(): boolean {
    return this.shownBefore;
  }

  /** The finished frame's fitted height as a CSS length; "" for the frame's own. */
  get frameHeight(): string {
    return this.height;
  }

  rememberFrameHeight(height: string): void {
    this.height = height;
  }
}
