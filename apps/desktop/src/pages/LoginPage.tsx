// Interim screen: replaced by the real one when its feature lands.
export function LoginPage() {
  return <div className="placeholder">LoginPage（尚未实现）</div>;
}
