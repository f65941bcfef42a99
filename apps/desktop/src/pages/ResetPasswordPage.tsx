// Interim screen: replaced by the real one when its feature lands.
export function ResetPasswordPage() {
  return <div className="placeholder">ResetPasswordPage（尚未实现）</div>;
}
