import { useRef, useState, type ChangeEvent, type ReactNode } from "react";
import { useDialog } from "../dialogs/DialogProvider";
import {
  BUILTIN_SOUNDS,
  clearCustomSound,
  getSoundPref,
  hasCustomSound,
  playSound,
  setCustomSoundDataUrl,
  setSoundPref,
  type SoundId,
} from "../../lib/alerts";

/** Largest custom clip: a short alert sound, and small enough for the preference store. */
export const MAX_CUSTOM_SOUND_BYTES = 512 * 1024;

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("读取文件失败"));
    reader.readAsDataURL(file);
  });
}

/** "通知铃声": pick, preview and upload the alert sound. */
export function SoundSection() {
  const { alert } = useDialog();
  const [current, setCurrent] = useState<SoundId>(getSoundPref);
  const [custom, setCustom] = useState(hasCustomSound);
  const picker = useRef<HTMLInputElement>(null);

  const choose = (id: SoundId) => {
    setCurrent(id);
    setSoundPref(id);
    void playSound(id);
  };

  const onPick = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = ""; // the same file can be picked again
    if (!file) return;
    if (!file.type.startsWith("audio/")) {
      void alert({ title: "格式不支持", message: "请上传 mp3 / wav / ogg 等音频" });
      return;
    }
    if (file.size > MAX_CUSTOM_SOUND_BYTES) {
      void alert({ title: "文件太大", message: "请用 ≤ 512 KB 的短音 (1-3 秒)" });
      return;
    }
    let dataUrl: string;
    try {
      dataUrl = await readAsDataUrl(file);
    } catch {
      void alert({ title: "读取失败", message: "无法读取这个音频文件" });
      return;
    }
    setCustomSoundDataUrl(dataUrl);
    // A store that refused the clip leaves no custom row rather than one that plays nothing.
    const stored = hasCustomSound();
    setCustom(stored);
    if (stored) choose("custom");
  };

  const removeCustom = () => {
    clearCustomSound();
    setCustom(false);
    if (current === "custom") choose("ding");
  };

  return (
    <div>
      <p className="muted">新消息进来时播。每个频道可单独设静音 / 仅 @我 (Room 顶部 🔔)。</p>
      <div className="sound-list">
        {BUILTIN_SOUNDS.map((s) => (
          <SoundRow key={s.id} id={s.id} label={s.label} description={s.description} current={current} onChoose={choose} />
        ))}
        {custom && (
          <SoundRow id="custom" label="自定义" description="已上传 (存本地, 不上传服务端)" current={current} onChoose={choose}>
            <button type="button" className="link link-danger" onClick={removeCustom}>
              移除
            </button>
          </SoundRow>
        )}
      </div>
      <button type="button" className="link" onClick={() => picker.current?.click()}>
        上传自定义铃声…
      </button>
      <input ref={picker} type="file" accept="audio/*" hidden data-testid="sound-picker" onChange={(e) => void onPick(e)} />
    </div>
  );
}

interface RowProps {
  id: SoundId;
  label: string;
  description: string;
  current: SoundId;
  onChoose: (id: SoundId) => void;
  children?: ReactNode;
}

function SoundRow({ id, label, description, current, onChoose, children }: RowProps) {
  const selected = id === current;
  return (
    <div className={selected ? "sound-row sound-row-current" : "sound-row"}>
      <label className="sound-choice">
        <input type="radio" name="sound" value={id} checked={selected} onChange={() => onChoose(id)} />
        <span>
          <strong>{label}</strong>
          <span className="muted sound-desc">{description}</span>
        </span>
      </label>
      <button type="button" className="link" onClick={() => void playSound(id)}>
        试听
      </button>
      {children}
    </div>
  );
}
