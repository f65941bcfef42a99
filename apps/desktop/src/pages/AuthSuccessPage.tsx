// Interim screen: replaced by the real one when its feature lands.
export function AuthSuccessPage() {
  return <div className="placeholder">AuthSuccessPage（尚未实现）</div>;
}
