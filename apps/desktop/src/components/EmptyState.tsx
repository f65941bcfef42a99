import { isDesktopShell } from "../lib/agentHost";
import { useCreateRoom } from "./rooms/useCreateRoom";

/** Shown under #/rooms with no room open. The desktop app has no address bar: it offers a button. */
export function EmptyState() {
  const create = useCreateRoom();
  return (
    <div className="empty-state">
      <h2>选择一个 Room 开始对话</h2>
      {isDesktopShell() ? (
        <>
          <p>左侧列表点一个，或新建一个 Room。</p>
          <button type="button" className="btn btn-primary" onClick={() => create().catch((err: unknown) => console.warn("[EmptyState]", err))}>
            新建会话
          </button>
        </>
      ) : (
        <p>
          左侧列表点一个，或输入 URL <code>#/rooms/&lt;name&gt;</code> 创建新 Room。
        </p>
      )}
    </div>
  );
}
