export { maybeNotify, requestNotifyPermission, textMentions, type NotifyInput, type NotifyPermission } from "./notify";
export { getRoomNotifyMode, setRoomNotifyMode, type RoomNotifyMode } from "./roomModes";
export {
  BUILTIN_SOUNDS,
  clearCustomSound,
  getSoundPref,
  hasCustomSound,
  playSound,
  setCustomSoundDataUrl,
  setSoundPref,
  type SoundId,
  type SoundMeta,
} from "./sounds";
