// Interim room list: replaced by the real one when the conversation view lands.
export function RoomList() {
  return <aside className="placeholder">RoomList（尚未实现）</aside>;
}
