import { useContext, useEffect, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { KeepRowMounted } from "./keepRow";

export interface ExpandableMediaProps {
  title: string;
  actions?: ReactNode;
  children: ReactNode;
  /** Body height in pixels while inline. */
  inlineHeight?: number;
}

/** Four corners: drawn, since few installed fonts have a glyph for this symbol. */
function ExpandIcon() {
  return (
    <svg className="media-zoom-icon" viewBox="0 0 12 12" width="12" height="12" aria-hidden="true">
      <path d="M1 4V1h3M8 1h3v3M11 8v3H8M4 11H1V8" fill="none" stroke="currentColor" strokeWidth="1.4" />
    </svg>
  );
}

/** A titled frame around one piece of media that can be enlarged to a window overlay. */
export function ExpandableMedia({ title, actions, children, inlineHeight = 360 }: ExpandableMediaProps) {
  const [expanded, setExpanded] = useState(false);
  const keepRow = useContext(KeepRowMounted);

  useEffect(() => {
    if (!expanded) return;
    // An arriving message scrolls the list to its end; the overlay must not go with its row.
    keepRow(true);
    const body = document.body;
    const savedOverflow = body.style.overflow;
    body.style.overflow = "hidden";
    // Capture phase on the window: runs before every other key listener of the page.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setExpanded(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      body.style.overflow = savedOverflow;
      keepRow(false);
    };
  }, [expanded, keepRow]);

  const frame = (
    <div className={`media-frame${expanded ? " expanded" : ""}`}>
      <div className="media-bar">
        <span className="media-title" title={title}>
          {title}
        </span>
        {actions}
        <button
          type="button"
          className="media-zoom"
          title={expanded ? "收起 (Esc)" : "放大"}
          aria-label={expanded ? "收起" : "放大"}
          onClick={() => setExpanded((v) => !v)}
        >
          {expanded ? "✕" : <ExpandIcon />}
        </button>
      </div>
      <div className="media-body" style={expanded ? undefined : { height: inlineHeight }}>
        {children}
      </div>
    </div>
  );

  if (!expanded) return frame;
  // The list's rows contain their layout, which would trap a fixed overlay: draw it on the body.
  return (
    <>
      <div className="media-frame media-placeholder" style={{ height: inlineHeight }} />
      {createPortal(
        <>
          <div className="media-backdrop" onClick={() => setExpanded(false)} />
          {frame}
        </>,
        document.body,
      )}
    </>
  );
}
