// Interim screen: replaced by the real one when its feature lands.
export function ForgotPasswordPage() {
  return <div className="placeholder">ForgotPasswordPage（尚未实现）</div>;
}
