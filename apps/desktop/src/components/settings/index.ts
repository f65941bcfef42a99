export { AdapterConfigSection } from "./AdapterConfigSection";
export { DesktopAgentControls } from "./DesktopAgentControls";
export { FieldInput } from "./FieldInput";
export { SettingsModal } from "./SettingsModal";
export { SettingsPanel } from "./SettingsPanel";
