// The terminal widget of one block, without React: creation with the block's options,
// fitting (plain and with the window-resize minimum), theme following, cursor geometry for
// the input-method bridge, and flow-controlled output.
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import type { XtermModules } from "./loadXterm";
import { OutputPump } from "./outputPump";
import { isSmallScreen } from "./screen";
import type { Size } from "./sizeReports";
import { terminalTheme, watchThemeAttribute } from "./terminalTheme";

/** Full-screen terminal programs break up below this many columns. */
export const MIN_COLS = 40;
/** Fewest rows kept after a window-resize refit. */
export const MIN_ROWS = 6;
/** Widget history. */
export const SCROLLBACK_LINES = 1000;
export const FONT_SIZE_PX = 13;
/** About 40 columns fit a 360 px wide phone screen at this size. */
export const SMALL_FONT_SIZE_PX = 10;
export const FONT_FAMILY =
  'Menlo, Monaco, "SF Mono", "JetBrains Mono", "PingFang SC", "Microsoft YaHei", "Noto Sans Mono CJK SC", Consolas, monospace';

/** Frame padding and border around the widget: 30 px above, 18 px below, 1 px borders. */
const FRAME_CHROME_PX = 50;
/** A finished frame never gets shorter than one row with its title-bar dots. */
const MIN_FINISHED_FRAME_PX = 72;

/**
 * Height for the frame of a finished invocation: just its output, never taller than `natural`
 * (the frame's own height), so one line of output does not keep a tall empty box.
 */
export function finishedFrameHeight(usedRows: number, cellHeight: number, natural: number): number {
  const wanted = Math.ceil(usedRows * cellHeight) + FRAME_CHROME_PX;
  return Math.min(natural, Math.max(MIN_FINISHED_FRAME_PX, wanted));
}

export interface CellSize {
  width: number;
  height: number;
}

export interface WidgetEvents {
  onData(data: string): void;
  onResize(size: Size): void;
  /** The cursor moved or the screen was drawn. */
  onCursor(): void;
  /** A hyperlink of the output (OSC 8) was clicked; `text` is its target as the program sent it. */
  onLink(text: string): void;
}

export interface TerminalWidget {
  readonly term: Terminal;
  size(): Size;
  /** Fits to the host; false when fitting raised an error. */
  fit(): boolean;
  /** Fits, then keeps at least MIN_COLS × MIN_ROWS. */
  fitWithMinimum(): void;
  write(text: string): void;
  /** Empties the screen and history and drops output still waiting. */
  reset(): void;
  cellSize(): CellSize | null;
  cursor(): { col: number; row: number };
  /** Rows from the top of the history down to the last one that shows anything. */
  usedRows(): number;
  focus(): void;
  scrollToBottom(): void;
  dispose(): void;
}

interface RenderDimensions {
  css?: { cell?: { width?: number; height?: number } };
}

/** The widget's own cell metrics; not public in its typings, so read defensively. */
function renderCell(term: Terminal): CellSize | null {
  const core = (term as unknown as { _core?: { _renderService?: { dimensions?: RenderDimensions } } })._core;
  const cell = core?._renderService?.dimensions?.css?.cell;
  if (cell?.width && cell.height) return { width: cell.width, height: cell.height };
  return null;
}

/** Fallback: the first drawn row divided by the columns. */
function rowCell(term: Terminal): CellSize | null {
  const row = term.element?.querySelector(".xterm-rows > div");
  if (!(row instanceof HTMLElement)) return null;
  const rect = row.getBoundingClientRect();
  if (rect.width <= 0 || rect.height <= 0 || term.cols <= 0) return null;
  return { width: rect.width / term.cols, height: rect.height };
}

/** The widget's size until its first fit. */
export const INITIAL_SIZE: Size = { cols: 80, rows: 24 };

/**
 * `size` is where the widget starts: a block drawn again starts at the size it had, so the
 * output replayed into it is not laid out twice.
 */
export function createTerminalWidget(host: HTMLElement, { Terminal, FitAddon }: XtermModules, events: WidgetEvents, size: Size = INITIAL_SIZE): TerminalWidget {
  const term = new Terminal({
    cols: size.cols,
    rows: size.rows,
    fontFamily: FONT_FAMILY,
    fontSize: isSmallScreen() ? SMALL_FONT_SIZE_PX : FONT_SIZE_PX,
    lineHeight: 1.0,
    convertEol: true,
    cursorBlink: true,
    cursorStyle: "bar",
    scrollback: SCROLLBACK_LINES,
    theme: terminalTheme(),
    // The bright palette is pale: bold blue on the light background would all but vanish.
    drawBoldTextInBrightColors: false,
    // The widget's own handler asks with the platform's confirm() and opens a window the desktop
    // shell cannot show; every target, whatever its scheme, is judged by onLink instead.
    linkHandler: { activate: (_event, text) => events.onLink(text), allowNonHttpProtocols: true },
  });
  const fitAddon: FitAddon = new FitAddon();
  term.loadAddon(fitAddon);
  term.open(host);

  const pump = new OutputPump({
    write: (data, done) => term.write(data, done),
    afterWrite: () => term.scrollToBottom(),
  });
  const subscriptions = [
    term.onData((d) => events.onData(d)),
    term.onResize(({ cols, rows }) => events.onResize({ cols, rows })),
    term.onCursorMove(() => events.onCursor()),
    term.onRender(() => events.onCursor()),
  ];
  const stopTheme = watchThemeAttribute(() => {
    term.options.theme = terminalTheme();
  });

  const fit = (): boolean => {
    try {
      // Leaves the widget at its size when the host or the cells cannot be measured yet.
      fitAddon.fit();
      return true;
    } catch {
      return false;
    }
  };

  return {
    term,
    size: () => ({ cols: term.cols, rows: term.rows }),
    fit,
    fitWithMinimum() {
      fit();
      if (term.cols < MIN_COLS || term.rows < MIN_ROWS) term.resize(Math.max(term.cols, MIN_COLS), Math.max(term.rows, MIN_ROWS));
    },
    write: (text) => pump.push(text),
    reset() {
      pump.clear();
      term.reset();
    },
    cellSize: () => renderCell(term) ?? rowCell(term),
    cursor: () => ({ col: term.buffer.active.cursorX, row: term.buffer.active.cursorY }),
    usedRows() {
      const buffer = term.buffer.active;
      let last = buffer.length - 1;
      while (last >= 0 && (buffer.getLine(last)?.translateToString(true) ?? "") === "") last--;
      return last + 1;
    },
    focus: () => term.focus(),
    scrollToBottom: () => term.scrollToBottom(),
    dispose() {
      pump.clear();
      stopTheme();
      for (const s of subscriptions) s.dispose();
      term.dispose();
    },
  };
}
