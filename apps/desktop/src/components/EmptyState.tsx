export function EmptyState() {
  return (
    <div className="empty-state">
      <h2>选择一个 Room 开始对话</h2>
      <p>
        左侧列表点一个，或输入 URL <code>#/rooms/&lt;name&gt;</code> 创建新 Room。
      </p>
    </div>
  );
}
