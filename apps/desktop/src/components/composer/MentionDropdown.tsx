import type { MouseEvent } from "react";
import type { RoomAdapter } from "../../lib/auth/authTypes";
import { adapterMeta } from "../../lib/conversation/adapterMeta";
import { filterAdapters, filterUsages, usagesOf } from "../../lib/conversation/mention";

export interface MentionDropdownProps {
  stage: "adapter" | "args";
  /** The typed adapter token in stage "adapter". */
  query: string;
  adapters: readonly RoomAdapter[];
  /** The chosen adapter in stage "args". */
  activeAdapter: RoomAdapter | null;
  /** The typed argument token in stage "args". */
  argsQuery: string;
  active: number;
  onActiveChange: (index: number) => void;
  /** An adapter id in stage "adapter", a usage template in stage "args". */
  onPick: (value: string) => void;
}

/**
 * The candidate menu. It only draws and answers the mouse; keys stay with the text field,
 * and pressing a row keeps the focus in the field.
 */
export function MentionDropdown({ stage, query, adapters, activeAdapter, argsQuery, active, onActiveChange, onPick }: MentionDropdownProps) {
  const rowProps = (i: number, value: string) => ({
    role: "option" as const,
    "aria-selected": i === active,
    className: `mention-row${i === active ? " active" : ""}`,
    onMouseEnter: () => onActiveChange(i),
    onMouseDown: (e: MouseEvent) => {
      e.preventDefault();
      onPick(value);
    },
  });

  if (stage === "adapter") {
    const list = filterAdapters(adapters, query);
    if (list.length === 0) return null;
    return (
      <div className="mention-menu" role="listbox" aria-label="adapter 候选">
        <div className="mention-hint">↑↓ 选择 · Enter / Tab 选定 · Esc 取消</div>
        {list.map((a, i) => (
          <div key={a.id} {...rowProps(i, a.id)}>
            <div className="mention-title">
              <span className="mention-at">@</span>
              <span className="mention-id">{a.id}</span>
              {a.trust_scope === "confirm-each" && <span className="mention-badge">审批</span>}
            </div>
            <div className="mention-desc">{a.description ?? adapterMeta(a.id)}</div>
          </div>
        ))}
      </div>
    );
  }

  if (!activeAdapter) return null;
  const list = filterUsages(usagesOf(activeAdapter), argsQuery);
  if (list.length === 0) return null;
  return (
    <div className="mention-menu" role="listbox" aria-label="参数候选">
      <div className="mention-hint">
        <code>@{activeAdapter.id}</code> 参数 · ↑↓ 选 · Enter / Tab 插入 · Esc 跳过
      </div>
      {list.map((u, i) => (
        <div key={`${i}:${u.label}`} {...rowProps(i, u.template)}>
          <div className="mention-title">
            <code>{u.label}</code>
          </div>
          {u.description && <div className="mention-desc">{u.description}</div>}
        </div>
      ))}
    </div>
  );
}
