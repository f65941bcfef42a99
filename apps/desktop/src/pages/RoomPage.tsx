// Interim screen: replaced by the real one when its feature lands.
export function RoomPage() {
  return <div className="placeholder">RoomPage（尚未实现）</div>;
}
