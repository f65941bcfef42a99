// Interim screen: replaced by the real one when its feature lands.
export function ChangePasswordPage() {
  return <div className="placeholder">ChangePasswordPage（尚未实现）</div>;
}
