import { SettingsPanel } from "./SettingsPanel";

/** The panel over the current screen; a click on the dimmed backdrop closes it. */
export function SettingsModal({ onClose }: { onClose: () => void }) {
  return (
    <div className="settings-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="settings-modal" role="dialog" aria-modal="true" aria-label="账号设置">
        <SettingsPanel onClose={onClose} />
      </div>
    </div>
  );
}
