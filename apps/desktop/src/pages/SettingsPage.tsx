import { SettingsPanel } from "../components/settings/SettingsPanel";

/** The `settings` route: the panel as a page column, without the modal frame. */
export function SettingsPage() {
  return (
    <div className="settings-page">
      <SettingsPanel />
    </div>
  );
}
