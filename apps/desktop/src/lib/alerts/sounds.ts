import { readPref, writePref } from "./prefs";

export type SoundId = "ding" | "chime" | "tap" | "ringer" | "none" | "custom";

export interface SoundMeta {
  id: SoundId;
  label: string;
  description: string;
}

export const SOUND_PREF_KEY = "tessary.notify.sound";
export const CUSTOM_SOUND_KEY = "tessary.notify.custom-sound";

/** Uploaded clips play a little below full scale so they sit beside the synthesised tones. */
const CUSTOM_SOUND_VOLUME = 0.7;

export const BUILTIN_SOUNDS: readonly SoundMeta[] = [
  { id: "ding", label: "Ding · 清亮短音", description: "默认 · 钢琴 G5 一拍" },
  { id: "chime", label: "Chime · 双音和弦", description: "苹果风 · 优雅" },
  { id: "tap", label: "Tap · 轻击", description: "低调 · 不打扰" },
  { id: "ringer", label: "Ringer · 电话铃", description: "更明显 · 不在前台时" },
  { id: "none", label: "静音", description: "只弹通知不响" },
];

const SOUND_IDS: readonly SoundId[] = ["ding", "chime", "tap", "ringer", "none", "custom"];

export interface Tone {
  freq: number;
  /** Seconds after the sound starts. */
  start: number;
  /** Seconds. */
  duration: number;
  peak?: number;
  wave?: OscillatorType;
}

const DEFAULT_PEAK = 0.25;
/** Attack time: long enough to avoid a click at the start of the tone. */
const ATTACK_S = 0.01;
/** An exponential ramp cannot reach 0; this is inaudible. */
const FLOOR_GAIN = 0.0001;
/** The oscillator runs a little past the envelope so the tail is not cut. */
const RELEASE_TAIL_S = 0.05;

export const TONES: Record<"ding" | "chime" | "tap" | "ringer", readonly Tone[]> = {
  ding: [
    { freq: 880, start: 0, duration: 0.45, peak: 0.3 },
    { freq: 1320, start: 0.02, duration: 0.35, peak: 0.18 },
  ],
  chime: [
    { freq: 660, start: 0, duration: 0.5, peak: 0.25 },
    { freq: 990, start: 0.08, duration: 0.6, peak: 0.22 },
  ],
  tap: [{ freq: 380, start: 0, duration: 0.12, peak: 0.4, wave: "triangle" }],
  ringer: [
    { freq: 800, start: 0, duration: 0.15, peak: 0.32 },
    { freq: 800, start: 0.2, duration: 0.15, peak: 0.32 },
    { freq: 1000, start: 0.45, duration: 0.5, peak: 0.35 },
  ],
};

export function getSoundPref(): SoundId {
  const raw = readPref(SOUND_PREF_KEY);
  return SOUND_IDS.includes(raw as SoundId) ? (raw as SoundId) : "ding";
}

export function setSoundPref(id: SoundId): void {
  writePref(SOUND_PREF_KEY, id);
}

export function setCustomSoundDataUrl(dataUrl: string): void {
  writePref(CUSTOM_SOUND_KEY, dataUrl);
}

export function hasCustomSound(): boolean {
  return (readPref(CUSTOM_SOUND_KEY) ?? "") !== "";
}

export function clearCustomSound(): void {
  writePref(CUSTOM_SOUND_KEY, null);
}

let sharedContext: AudioContext | null = null;

function audioContext(): AudioContext | null {
  if (sharedContext) return sharedContext;
  const Ctor =
    globalThis.AudioContext ?? (globalThis as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  if (!Ctor) return null;
  try {
    sharedContext = new Ctor();
  } catch {
    return null;
  }
  return sharedContext;
}

export function scheduleTone(ctx: BaseAudioContext, t0: number, tone: Tone): void {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = tone.wave ?? "sine";
  osc.frequency.value = tone.freq;
  osc.connect(gain);
  gain.connect(ctx.destination);
  const start = t0 + tone.start;
  const end = start + tone.duration;
  gain.gain.setValueAtTime(0, start);
  gain.gain.linearRampToValueAtTime(tone.peak ?? DEFAULT_PEAK, start + ATTACK_S);
  gain.gain.exponentialRampToValueAtTime(FLOOR_GAIN, end);
  osc.start(start);
  osc.stop(end + RELEASE_TAIL_S);
}

export async function playSound(id: SoundId): Promise<void> {
  if (id === "none") return;
  if (id === "custom") {
    const clip = readPref(CUSTOM_SOUND_KEY);
    if (!clip) return;
    try {
      const audio = new Audio(clip);
      audio.volume = CUSTOM_SOUND_VOLUME;
      await audio.play();
    } catch {
      // Refused before any user gesture, or undecodable: the alert stays silent.
    }
    return;
  }
  const ctx = audioContext();
  if (!ctx) return;
  try {
    if (ctx.state === "suspended") await ctx.resume();
    for (const tone of TONES[id]) scheduleTone(ctx, ctx.currentTime, tone);
  } catch {
    // A context that cannot run leaves the alert silent.
  }
}
