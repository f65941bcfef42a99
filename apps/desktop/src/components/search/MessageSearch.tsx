import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useLocation, useMatch, useNavigate } from "react-router";
import { useAuth } from "../../lib/auth/AuthProvider";
import { DEVICE_ID_KEY } from "../../lib/conversation/roomItems";
import { formatTs } from "../../lib/conversation/time";
import type { SearchHit } from "../../lib/search/messageSearch";
import { snippetOf } from "../../lib/search/snippet";
import { useMessageSearch } from "../../lib/search/useMessageSearch";
import { getStorage, onRoomsChanged } from "../../lib/storage";
import "../../styles/search.css";

/** What a room page reads from the navigation state to scroll to a message. */
export interface FocusMessageState {
  focusMessage: string;
}

/** Names of the listed rooms, read while the search is open. */
function useRoomNames(active: boolean): ReadonlyMap<string, string> {
  const [names, setNames] = useState<ReadonlyMap<string, string>>(() => new Map());
  useEffect(() => {
    if (!active) return;
    let live = true;
    const load = () =>
      void getStorage()
        .then((s) => s.listRooms())
        .then((rooms) => {
          if (live) setNames(new Map(rooms.map((r) => [r.id, r.name])));
        })
        .catch((err: unknown) => console.warn("[search] rooms:", err));
    load();
    const off = onRoomsChanged(load);
    return () => {
      live = false;
      off();
    };
  }, [active]);
  return names;
}

function ownDeviceIds(userId: string | undefined): Set<string> {
  const ids = new Set<string>();
  if (userId) ids.add(userId);
  try {
    const anon = localStorage.getItem(DEVICE_ID_KEY);
    if (anon) ids.add(anon);
  } catch {
    // no stored anonymous id: only the account counts as this device
  }
  return ids;
}

export function authorLabel(senderId: string, own: ReadonlySet<string>): string {
  if (own.has(senderId)) return "我";
  if (senderId === "peer") return "对方";
  if (senderId === "system") return "系统";
  return senderId;
}

/** Keys typed into a terminal belong to the program running there. */
function fromTerminal(e: KeyboardEvent): boolean {
  return e.target instanceof Element && e.target.closest(".xterm") !== null;
}

/**
 * The search field above the room list. Ctrl+K (⌘K) searches every room; Ctrl+F (⌘F) inside
 * a room searches that room only. Enter or a click opens the room at the message.
 */
export function MessageSearch() {
  const navigate = useNavigate();
  const { search: pageQuery } = useLocation();
  const openRoomId = useMatch("/rooms/:roomId")?.params.roomId;
  const { user } = useAuth();
  const [query, setQuery] = useState("");
  const [scope, setScope] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const listId = useId();
  const names = useRoomNames(open);
  const result = useMessageSearch(open ? query : "", scope ?? undefined);
  const openRoomRef = useRef(openRoomId);
  useEffect(() => {
    openRoomRef.current = openRoomId;
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || fromTerminal(e)) return;
      const key = e.key.toLowerCase();
      const room = openRoomRef.current;
      if (key !== "k" && !(key === "f" && room)) return;
      e.preventDefault();
      setScope(key === "f" ? room! : null);
      setActive(0);
      setOpen(true);
      input.current?.focus();
      input.current?.select();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const close = useCallback(() => {
    setOpen(false);
    setQuery("");
    setScope(null);
    input.current?.blur();
  }, []);

  const go = useCallback(
    (hit: SearchHit) => {
      close();
      const state: FocusMessageState = { focusMessage: hit.blockId };
      void navigate({ pathname: `/rooms/${encodeURIComponent(hit.roomId)}`, search: pageQuery }, { state });
    },
    [close, navigate, pageQuery],
  );

  const hits = result.hits;
  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((a) => Math.min(a + 1, Math.max(0, hits.length - 1)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((a) => Math.max(0, a - 1));
    } else if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      e.preventDefault();
      const hit = hits[Math.min(active, hits.length - 1)];
      if (hit) go(hit);
    }
  };

  const own = ownDeviceIds(user?.id);
  const showPanel = open && query.trim() !== "";
  const scopeName = scope === null ? null : (names.get(scope) ?? scope);
  return (
    <div className="message-search">
      <div className="message-search-field">
        {scopeName !== null && (
          <span className="message-search-scope">
            # {scopeName}
            <button type="button" aria-label="搜索全部会话" title="搜索全部会话" onMouseDown={(e) => e.preventDefault()} onClick={() => setScope(null)}>
              ✕
            </button>
          </span>
        )}
        <input
          ref={input}
          type="search"
          role="combobox"
          aria-label={scopeName === null ? "搜索全部会话的消息" : `在 ${scopeName} 中搜索消息`}
          aria-expanded={showPanel}
          aria-controls={listId}
          placeholder={scopeName === null ? "搜索消息 (Ctrl+K)" : "在此会话中搜索"}
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setActive(0);
            setOpen(true);
          }}
          onFocus={() => setOpen(true)}
          onBlur={() => setOpen(false)}
          onKeyDown={onKeyDown}
        />
      </div>
      {showPanel && (
        <div className="message-search-panel">
          <ul id={listId} role="listbox" aria-label="搜索结果">
            {hits.map((hit, i) => {
              const s = snippetOf(hit);
              return (
                <li
                  key={hit.blockId}
                  role="option"
                  aria-selected={i === active}
                  className={i === active ? "active" : undefined}
                  onMouseDown={(e) => e.preventDefault()}
                  onMouseEnter={() => setActive(i)}
                  onClick={() => go(hit)}
                >
                  <div className="message-search-meta">
                    <span className="message-search-room"># {names.get(hit.roomId) ?? hit.roomId}</span>
                    <span className="message-search-author">{authorLabel(hit.senderId, own)}</span>
                    <time dateTime={new Date(hit.ts).toISOString()} title={new Date(hit.ts).toLocaleString()}>
                      {formatTs(hit.ts)}
                    </time>
                  </div>
                  <div className="message-search-text">
                    {s.before}
                    {s.match !== "" && <mark>{s.match}</mark>}
                    {s.after}
                  </div>
                </li>
              );
            })}
          </ul>
          <p className="message-search-status" role="status">
            {result.failed
              ? "无法读取本地消息记录"
              : result.scanning
                ? "正在搜索…"
                : hits.length === 0
                  ? "没有找到匹配的消息"
                  : result.end === "limited"
                    ? `只显示最新的 ${hits.length} 条结果`
                    : `共 ${hits.length} 条结果`}
          </p>
        </div>
      )}
    </div>
  );
}
