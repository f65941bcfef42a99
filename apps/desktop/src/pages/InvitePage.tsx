// Interim screen: replaced by the real one when its feature lands.
export function InvitePage() {
  return <div className="placeholder">InvitePage（尚未实现）</div>;
}
