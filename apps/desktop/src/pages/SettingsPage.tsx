// Interim screen: replaced by the real one when its feature lands.
export function SettingsPage() {
  return <div className="placeholder">SettingsPage（尚未实现）</div>;
}
