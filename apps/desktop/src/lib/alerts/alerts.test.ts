import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  clearCustomSound,
  getRoomNotifyMode,
  hasCustomSound,
  maybeNotify,
  playSound,
  requestNotifyPermission,
  setCustomSoundDataUrl,
  setRoomNotifyMode,
  setSoundPref,
  textMentions,
} from "./index";
import { ROOM_PREFS_KEY } from "./roomModes";
import { SOUND_PREF_KEY } from "./sounds";

// ---- platform stand-ins ----

interface Shown {
  title: string;
  options: NotificationOptions;
  closed: boolean;
}
let shown: Shown[];

class FakeNotification {
  static last: FakeNotification | null = null;
  static permission: NotificationPermission = "granted";
  static requestPermission = vi.fn(async (): Promise<NotificationPermission> => "granted");
  onclick: (() => void) | null = null;
  private readonly record: Shown;
  constructor(title: string, options: NotificationOptions) {
    this.record = { title, options, closed: false };
    // A newer notification with the same tag replaces the older one on screen.
    shown = shown.filter((s) => s.options.tag !== options.tag);
    shown.push(this.record);
    FakeNotification.last = this;
  }
  close() {
    this.record.closed = true;
  }
}

interface ToneCall {
  type: string;
  freq: number;
  gain: [string, number, number][];
  start: number;
  stop: number;
}
let tones: ToneCall[];
let contextsMade = 0;

class FakeAudioContext {
  state: AudioContextState = "suspended";
  currentTime = 2;
  destination = {};
  constructor() {
    contextsMade += 1;
  }
  async resume() {
    this.state = "running";
  }
  createOscillator() {
    const call: ToneCall = { type: "", freq: 0, gain: [], start: -1, stop: -1 };
    tones.push(call);
    return {
      set type(t: string) {
        call.type = t;
      },
      frequency: {
        set value(f: number) {
          call.freq = f;
        },
      },
      connect: () => {},
      start: (t: number) => (call.start = t),
      stop: (t: number) => (call.stop = t),
      call,
    };
  }
  createGain() {
    const log = () => tones.at(-1)!.gain;
    return {
      connect: () => {},
      gain: {
        setValueAtTime: (v: number, t: number) => log().push(["set", v, t]),
        linearRampToValueAtTime: (v: number, t: number) => log().push(["linear", v, t]),
        exponentialRampToValueAtTime: (v: number, t: number) => log().push(["exp", v, t]),
      },
    };
  }
}

const played: { src: string; volume: number }[] = [];
class FakeAudio {
  volume = 1;
  constructor(readonly src: string) {}
  async play() {
    played.push({ src: this.src, volume: this.volume });
  }
}

let visibility: DocumentVisibilityState;

beforeEach(() => {
  localStorage.clear();
  shown = [];
  tones = [];
  played.length = 0;
  visibility = "visible";
  FakeNotification.permission = "granted";
  FakeNotification.requestPermission.mockClear();
  vi.stubGlobal("Notification", FakeNotification);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.stubGlobal("Audio", FakeAudio);
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const freqs = () => tones.map((t) => t.freq);

describe("room modes", () => {
  it("only mentions and muted are stored; all removes the entry", () => {
    expect(getRoomNotifyMode("r")).toBe("all");
    setRoomNotifyMode("r", "muted");
    setRoomNotifyMode("s", "mentions");
    expect(JSON.parse(localStorage.getItem(ROOM_PREFS_KEY)!)).toEqual({ r: "muted", s: "mentions" });
    setRoomNotifyMode("r", "all");
    expect(JSON.parse(localStorage.getItem(ROOM_PREFS_KEY)!)).toEqual({ s: "mentions" });
  });

  it.each(["not json", "[1]", '{"r":"loud"}', '{"r":5}'])("an unreadable value %j counts as all", (raw) => {
    localStorage.setItem(ROOM_PREFS_KEY, raw);
    expect(getRoomNotifyMode("r")).toBe("all");
  });

  it("room ids that name object members are ordinary rooms", () => {
    expect(getRoomNotifyMode("constructor")).toBe("all");
    setRoomNotifyMode("__proto__", "muted");
    expect(getRoomNotifyMode("__proto__")).toBe("muted");
  });
});

describe("maybeNotify", () => {
  it.each<[string, "all" | "mentions" | "muted", boolean, boolean]>([
    ["all, no mention", "all", false, true],
    ["mentions, no mention", "mentions", false, false],
    ["mentions, mentioned (also agent ends)", "mentions", true, true],
    ["muted, mentioned", "muted", true, false],
  ])("%s", async (_name, mode, mentionedMe, alerts) => {
    setRoomNotifyMode("r", mode);
    visibility = "hidden";
    await maybeNotify({ roomId: "r", title: "# r", body: "hi", mentionedMe });
    expect(shown.length > 0).toBe(alerts);
    expect(tones.length > 0).toBe(alerts);
  });

  it("visible: sound only, no system notification", async () => {
    await maybeNotify({ roomId: "r", title: "# r", body: "hi" });
    expect(shown).toEqual([]);
    expect(freqs()).toEqual([880, 1320]);
  });

  it("hidden with permission: one notification per room tag, clicking focuses and closes it", async () => {
    visibility = "hidden";
    const focus = vi.spyOn(window, "focus").mockImplementation(() => {});
    await maybeNotify({ roomId: "r", title: "# r", body: "one" });
    await maybeNotify({ roomId: "r", title: "# r", body: "two" });
    expect(shown).toEqual([{ title: "# r", options: { body: "two", icon: "favicon.png?v=2", tag: "tessary-r" }, closed: false }]);
    expect(tones).toHaveLength(4);
    FakeNotification.last!.onclick!();
    expect(focus).toHaveBeenCalled();
    expect(shown[0]!.closed).toBe(true);
  });

  it.each<[string, boolean, boolean, number]>([
    ["a browser tab without the focus is still on screen", false, false, 0],
    ["a desktop window without the focus may be covered", true, false, 1],
    ["a desktop window with the focus", true, true, 0],
  ])("visible page: %s", async (_name, inShell, focused, notifications) => {
    if (inShell) vi.stubGlobal("__TESSARY__", { core: { invoke: () => Promise.resolve(null) } });
    vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    await maybeNotify({ roomId: "r", title: "# r", body: "hi" });
    expect(shown).toHaveLength(notifications);
    expect(tones).toHaveLength(2);
  });

  it("hidden without permission: the sound still plays", async () => {
    visibility = "hidden";
    FakeNotification.permission = "default";
    await maybeNotify({ roomId: "r", title: "t", body: "b" });
    expect(shown).toEqual([]);
    expect(tones).toHaveLength(2);
  });
});

describe("requestNotifyPermission", () => {
  it("asks only while undecided; a failed request counts as denied", async () => {
    expect(await requestNotifyPermission()).toBe("granted");
    FakeNotification.permission = "denied";
    expect(await requestNotifyPermission()).toBe("denied");
    expect(FakeNotification.requestPermission).not.toHaveBeenCalled();
    FakeNotification.permission = "default";
    expect(await requestNotifyPermission()).toBe("granted");
    FakeNotification.requestPermission.mockRejectedValueOnce(new Error("no"));
    expect(await requestNotifyPermission()).toBe("denied");
    vi.stubGlobal("Notification", undefined);
    expect(await requestNotifyPermission()).toBe("denied");
  });
});

describe("sounds", () => {
  it("an unlisted preference plays ding; the tone envelope follows the table", async () => {
    localStorage.setItem(SOUND_PREF_KEY, "trumpet");
    await maybeNotify({ roomId: "r", title: "t", body: "b" });
    expect(tones[0]).toEqual({
      type: "sine",
      freq: 880,
      gain: [
        ["set", 0, 2],
        ["linear", 0.3, 2.01],
        ["exp", 0.0001, 2.45],
      ],
      start: 2,
      stop: 2.5,
    });
  });

  it.each<["chime" | "tap" | "ringer", number[]]>([
    ["chime", [660, 990]],
    ["tap", [380]],
    ["ringer", [800, 800, 1000]],
  ])("%s plays its tones on one shared context", async (id, expected) => {
    await playSound(id);
    await playSound(id);
    expect(freqs()).toEqual([...expected, ...expected]);
    if (id === "tap") expect(tones[0]!.type).toBe("triangle");
    expect(contextsMade).toBe(1);
  });

  it("none plays nothing; custom plays the stored clip at 0.7 or nothing without one", async () => {
    setSoundPref("none");
    await maybeNotify({ roomId: "r", title: "t", body: "b" });
    expect(tones).toEqual([]);
    await playSound("custom");
    expect(played).toEqual([]);
    expect(hasCustomSound()).toBe(false);
    setCustomSoundDataUrl("data:audio/mpeg;base64,AA==");
    expect(hasCustomSound()).toBe(true);
    await playSound("custom");
    expect(played).toEqual([{ src: "data:audio/mpeg;base64,AA==", volume: 0.7 }]);
    clearCustomSound();
    expect(hasCustomSound()).toBe(false);
  });

  it("a platform without audio is silent and never throws", async () => {
    // A fresh module: the shared audio context of earlier tests must not stand in for a missing one.
    vi.resetModules();
    vi.stubGlobal("AudioContext", undefined);
    vi.stubGlobal("webkitAudioContext", undefined);
    const fresh = await import("./sounds");
    const audio = vi.spyOn(globalThis, "Audio");
    try {
      await expect(fresh.playSound("ding")).resolves.toBeUndefined();
      expect(audio).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
      audio.mockRestore();
    }
  });
});

describe("textMentions", () => {
  it.each<[string, string | null, string | null, string | null, boolean]>([
    ["hi @Bobby", "bob", null, "usr_1", true],
    ["hi @BOB", "bob", null, null, true],
    ["hi bob", "bob", null, null, false],
    ["@张三 看看", null, "张三", null, true],
    ["ping @usr_1", null, null, "usr_1", true],
    ["@ alone", "", "", "", false],
  ])("%j", (text, username, displayName, id, expected) => {
    expect(textMentions(text, username, displayName, id)).toBe(expected);
  });
});
