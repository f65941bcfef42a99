// What a terminal block remembers while it is scrolled away and its widget is gone: that it
// was shown already (it takes the keyboard only the first time), the size last reported to
// the remote terminal (a redraw at the same size reports nothing), and the height its frame
// last had (it comes back at that height instead of jumping). The output itself is kept by
// the room, bounded, and replayed into the new widget.
import { SizeReporter } from "./sizeReports";

export interface TerminalMemory {
  shown: boolean;
  readonly reporter: SizeReporter;
  /** The finished frame's fitted height as a CSS length; "" for the frame's own. */
  frameHeight: string;
}

export function newTerminalMemory(): TerminalMemory {
  return { shown: false, reporter: new SizeReporter(), frameHeight: "" };
}
