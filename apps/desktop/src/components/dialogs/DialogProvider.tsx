import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { AlertOptions, ConfirmOptions, DialogApi, PromptOptions } from "../../lib/dialogApi";

type Open =
  | { kind: "confirm"; options: ConfirmOptions; settle: (v: boolean) => void }
  | { kind: "alert"; options: AlertOptions; settle: () => void }
  | { kind: "prompt"; options: PromptOptions; settle: (v: string | null) => void };

const DialogContext = createContext<DialogApi | null>(null);

export function useDialog(): DialogApi {
  const api = useContext(DialogContext);
  if (!api) throw new Error("useDialog must be used inside <DialogProvider>");
  return api;
}

/** The dialog service where one is mounted; for widgets that are also drawn on their own. */
export function useDialogIfMounted(): DialogApi | null {
  return useContext(DialogContext);
}

function cancelAnswer(d: Open): void {
  if (d.kind === "confirm") d.settle(false);
  else if (d.kind === "alert") d.settle();
  else d.settle(null);
}

export function DialogProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState<Open | null>(null);
  const [text, setTextState] = useState("");
  // The prompt's text as of the last edit, read by the confirming answer.
  const textRef = useRef("");
  const setText = useCallback((v: string) => {
    textRef.current = v;
    setTextState(v);
  }, []);
  // The showing dialog, read by callbacks without re-creating them.
  const current = useRef<Open | null>(null);

  // The key press during which the dialog opened: an Enter that opens an alert must not also answer it.
  // Noted in the capture phase at the window, before any handler below can open a dialog.
  const lastKeyDown = useRef<KeyboardEvent | null>(null);
  const openedBy = useRef<KeyboardEvent | null>(null);
  useEffect(() => {
    const note = (e: KeyboardEvent) => {
      lastKeyDown.current = e;
    };
    window.addEventListener("keydown", note, true);
    return () => window.removeEventListener("keydown", note, true);
  }, []);

  const show = useCallback((d: Open) => {
    // Only one dialog at a time: a replaced dialog's caller gets its cancel answer, never a dangling promise.
    if (current.current) cancelAnswer(current.current);
    current.current = d;
    // Opened while a key press is still on its way: that press belongs to whatever opened the
    // dialog. Its default action would click the button that takes focus, so it is stopped.
    const press = lastKeyDown.current;
    openedBy.current = press && press.eventPhase !== Event.NONE ? press : null;
    openedBy.current?.preventDefault();
    setOpen(d);
  }, []);

  const close = useCallback((answer: (d: Open) => void) => {
    const d = current.current;
    if (!d) return; // already answered: each result is delivered exactly once
    current.current = null;
    setOpen(null);
    answer(d);
  }, []);

  const api = useMemo<DialogApi>(
    () => ({
      confirm: (options) => new Promise<boolean>((settle) => show({ kind: "confirm", options, settle })),
      alert: (options) => new Promise<void>((settle) => show({ kind: "alert", options, settle })),
      prompt: (options) =>
        new Promise<string | null>((settle) => {
          setText(options.defaultValue ?? "");
          show({ kind: "prompt", options, settle });
        }),
    }),
    [show, setText],
  );

  const cancel = useCallback(() => close(cancelAnswer), [close]);
  const confirmAnswer = useCallback(
    () =>
      close((d) => {
        if (d.kind === "confirm") d.settle(true);
        else if (d.kind === "alert") d.settle();
        else d.settle(textRef.current);
      }),
    [close],
  );

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e === openedBy.current) return;
      if (e.key === "Escape") {
        e.preventDefault();
        cancel();
      } else if (e.key === "Enter" && open.kind === "alert") {
        // Stops the focused button from also firing on the same key.
        e.preventDefault();
        confirmAnswer();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, cancel, confirmAnswer]);

  return (
    <DialogContext.Provider value={api}>
      {children}
      {open && <DialogView open={open} text={text} onText={setText} onCancel={cancel} onConfirm={confirmAnswer} />}
    </DialogContext.Provider>
  );
}

interface ViewProps {
  open: Open;
  text: string;
  onText: (v: string) => void;
  onCancel: () => void;
  onConfirm: () => void;
}

function DialogView({ open, text, onText, onCancel, onConfirm }: ViewProps) {
  const { options } = open;
  const okRef = useRef<HTMLButtonElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const readOnly = open.kind === "prompt" && open.options.readOnly === true;

  useEffect(() => {
    if (open.kind === "alert") okRef.current?.focus();
    else if (open.kind === "prompt" && !readOnly) fieldRef.current?.focus();
  }, [open, readOnly]);

  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog-box" role="dialog" aria-modal="true" aria-label={options.title}>
        {options.title !== undefined && <div className="dialog-title">{options.title}</div>}
        <div className="dialog-body">
          {open.kind === "prompt" ? (
            <>
              {open.options.label !== undefined && <label className="dialog-label">{open.options.label}</label>}
              <input
                ref={fieldRef}
                className="dialog-input"
                value={text}
                placeholder={open.options.placeholder}
                readOnly={readOnly}
                onChange={(e) => onText(e.target.value)}
                onFocus={(e) => readOnly && e.currentTarget.select()}
              />
            </>
          ) : (
            <div className="dialog-message">{open.options.message}</div>
          )}
          <div className="dialog-buttons">
            {open.kind === "alert" ? (
              <button ref={okRef} type="button" className="btn btn-primary" onClick={onConfirm}>
                {open.options.okLabel ?? "知道了"}
              </button>
            ) : (
              <>
                <button type="button" className="btn btn-quiet" onClick={onCancel}>
                  {open.options.cancelLabel ?? "取消"}
                </button>
                <button
                  type="button"
                  className={
                    open.kind === "confirm" && open.options.variant === "danger" ? "btn btn-danger" : "btn btn-primary"
                  }
                  onClick={onConfirm}
                >
                  {open.options.confirmLabel ?? "确定"}
                </button>
              </>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
