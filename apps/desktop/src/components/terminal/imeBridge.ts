// The input-method bridge: the widget draws no real caret, so a hidden one-line field sits at
// the terminal cursor. The system's candidate window then opens in the right place, and a
// composed phrase reaches the remote terminal as one piece instead of letter by letter.

/** Input method key code while a composition owns the key. */
const IME_PROCESS_KEY = 229;
export const CARRIAGE_RETURN = "\r";
export const DELETE = "\x7f";

export interface ImeBridgeTarget {
  /** Sends to the remote terminal; the caller drops it once the invocation is complete. */
  send(data: string): void;
  isComplete(): boolean;
  focusWidget(): void;
  scrollToBottom(): void;
}

/** Wires the bridge field; returns the function that unwires it. */
export function attachImeBridge(input: HTMLInputElement, target: ImeBridgeTarget): () => void {
  let composing = false;
  // Set right after a composition ends: some browsers repeat the composed text as input.
  let justEnded = false;
  let refocus: ReturnType<typeof setTimeout> | null = null;

  const sendNow = (data: string) => {
    if (data === "" || target.isComplete()) return;
    target.send(data);
    target.scrollToBottom();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    // Ctrl and Meta combinations (Ctrl+C above all) belong to the terminal, even mid-composition.
    if (e.ctrlKey || e.metaKey) return target.focusWidget();
    if (e.isComposing || e.keyCode === IME_PROCESS_KEY) {
      e.stopPropagation(); // candidate paging and the input method's own Enter
      return;
    }
    target.focusWidget(); // plain typing: the widget takes over, this key included
  };
  const onCompositionStart = () => {
    composing = true;
    justEnded = false;
    input.classList.add("composing");
  };
  const onCompositionEnd = (e: CompositionEvent) => {
    composing = false;
    input.value = "";
    input.classList.remove("composing");
    justEnded = true;
    sendNow(e.data ?? "");
    if (refocus !== null) clearTimeout(refocus);
    refocus = setTimeout(() => {
      refocus = null;
      target.focusWidget();
      justEnded = false;
    }, 0);
  };
  const onInput = (e: Event) => {
    const ev = e as InputEvent;
    if (composing || ev.isComposing) return;
    if (justEnded || target.isComplete()) {
      input.value = "";
      return;
    }
    if (ev.inputType === "insertText" && ev.data) sendNow(ev.data);
    else if (ev.inputType === "insertLineBreak" || ev.inputType === "insertParagraph") sendNow(CARRIAGE_RETURN);
    else if (ev.inputType === "deleteContentBackward") sendNow(DELETE);
    input.value = "";
  };
  const onPaste = (e: ClipboardEvent) => {
    const text = e.clipboardData?.getData("text/plain") ?? "";
    e.preventDefault();
    sendNow(text);
  };

  input.addEventListener("keydown", onKeyDown);
  input.addEventListener("compositionstart", onCompositionStart);
  input.addEventListener("compositionend", onCompositionEnd);
  input.addEventListener("input", onInput);
  input.addEventListener("paste", onPaste);
  return () => {
    if (refocus !== null) clearTimeout(refocus);
    input.removeEventListener("keydown", onKeyDown);
    input.removeEventListener("compositionstart", onCompositionStart);
    input.removeEventListener("compositionend", onCompositionEnd);
    input.removeEventListener("input", onInput);
    input.removeEventListener("paste", onPaste);
  };
}
