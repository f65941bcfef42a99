import type { PublicProfile } from "../auth/authTypes";
import type { ChatMessage } from "../room/types";
import type { StoredRoom } from "../storage/types";
import { adapterMeta } from "./adapterMeta";
import { classifyFile, safeAttachmentUrl, withMediaType } from "./attachments";
import { hashColor, hashShade, initials } from "./avatar";
import { AVATAR_MAX_BYTES, centreSquare, fileToAvatarDataUrl } from "./fileToAvatarDataUrl";
import { directRoomId, stableId } from "./directRoom";
import { buildMembers } from "./members";
import { placeMenu } from "./menuPlacement";
import { chooseDeviceId, anonymousDeviceId, DEVICE_ID_KEY, mentionCandidates, toBubbleMessage } from "./roomItems";
import { badgeText, clearedRoom, newRoom, sortRooms, toRoomSummary } from "./roomSummary";
import { collisionSuffix, slugify } from "./slugify";
import { formatVoiceTime, progressRatio, seekPosition } from "./voice";

describe("slugify", () => {
  const now = 1_780_000_000_000;
  it.each([
    ["Hello World", "hello-world"],
    ["  Pair with AI!!  ", "pair-with-ai"],
    ["与 AI 结对", "与-ai-结对"],
    ["Привет мир", `room-${now.toString(36)}`],
    ["abc Привет", "abc"],
    ["!!!", `room-${now.toString(36)}`],
    ["snake_case ok", "snake_case-ok"],
    ["a".repeat(40), "a".repeat(32)],
  ])("%j -> %j", (name, want) => {
    expect(slugify(name, now)).toBe(want);
  });
  it("collision suffix is the last four base-36 characters of the time", () => {
    expect(collisionSuffix(now)).toBe(`-${now.toString(36).slice(-4)}`);
    expect(collisionSuffix(now)).toMatch(/^-[0-9a-z]{4}$/);
  });
});

describe("direct rooms", () => {
  it("reduce ids to stable form", () => {
    expect(stableId("usr_ABC")).toBe("usr_abc");
    expect(stableId("--Bob.Smith@x--")).toBe("bob_smith_x");
    expect(stableId("__a__")).toBe("a");
  });
  it("are the same for both people", () => {
    expect(directRoomId("usr_b", "usr_a")).toBe("dm-usr_a-usr_b");
    expect(directRoomId("usr_a", "usr_b")).toBe("dm-usr_a-usr_b");
    expect(directRoomId("anon-x1y2z3", "Bob")).toBe("dm-anon_x1y2z3-bob");
  });
});

describe("avatar", () => {
  it.each([
    ["abc", 144],
    ["echo", 115],
    ["", 110],
  ])("seed %j has shade %i", (seed, shade) => {
    expect(hashShade(seed)).toBe(shade);
    expect(hashColor(seed)).toBe(`rgb(${shade}, ${shade}, ${shade})`);
  });
  it("takes |h| without overflow when the hash is the smallest 32-bit value", () => {
    // These five code units hash to exactly -2^31.
    expect(hashShade(String.fromCharCode(212, 65512, 30, 12, 2))).toBe(158);
  });
  it.each([
    ["claude", "CL"],
    ["张三丰", "张三"],
    ["  ", "?"],
    ["😀x", "😀X"],
    ["a", "A"],
  ])("initials of %j are %j", (text, want) => {
    expect(initials(text)).toBe(want);
  });
});

describe("room summaries", () => {
  const room = (id: string, ts: number | null, extra: Partial<StoredRoom> = {}): StoredRoom => ({ ...newRoom(id, id.toUpperCase(), 1), lastMsgTs: ts, ...extra });
  it("sorts newest first, missing times last, ties by id", () => {
    const sorted = sortRooms([room("a", null), room("b", 5), room("c", 5), room("d", 9)]);
    expect(sorted.map((r) => r.id)).toEqual(["d", "b", "c", "a"]);
  });
  it("shows placeholders for an empty room", () => {
    expect(toRoomSummary(room("a", null))).toMatchObject({ lastMessage: "（暂无消息）", lastTs: "—" });
    expect(toRoomSummary(room("a", 0))).toMatchObject({ lastTs: "—" });
  });
  it("clearing keeps id and name", () => {
    const cleared = clearedRoom(room("a", 5, { lastMsgText: "x", unread: 3, hasMention: true, readCursor: 9 }));
    expect(cleared).toMatchObject({ id: "a", name: "A", lastMsgText: null, lastMsgTs: null, unread: 0, hasMention: false, readCursor: 0 });
  });
  it.each<[number, boolean, string | null]>([
    [0, false, null],
    [-2, false, null],
    [0, true, "@"],
    [1, false, "1"],
    [99, true, "99"],
    [100, false, "99+"],
  ])("badge for %i (mention %s) is %j", (count, mention, want) => {
    expect(badgeText(count, mention)).toBe(want);
  });
});

describe("placeMenu", () => {
  it.each([
    ["room to spare", [100, 100, 1200, 800], { left: 100, top: 100 }],
    ["bottom right corner", [1190, 790, 1200, 800], { left: 1016, top: 666 }],
    ["exactly at the limit", [1016, 666, 1200, 800], { left: 1016, top: 666 }],
    ["a window smaller than the menu", [50, 50, 100, 100], { left: 0, top: 0 }],
  ] as const)("%s", (_name, [x, y, w, h], want) => {
    expect(placeMenu(x, y, w, h)).toEqual(want);
  });
});

describe("attachments", () => {
  it.each([
    ["a.png", "image/png", { kind: "image", mime: "image/png" }],
    ["v.ogg", "audio/ogg", { kind: "audio", mime: "audio/ogg" }],
    ["page.HTM", "", { kind: "html", mime: "text/html" }],
    ["x.xhtml", "application/xhtml+xml", { kind: "html", mime: "text/html" }],
    ["doc", "text/html", { kind: "html", mime: "text/html" }],
    ["paper.pdf", "application/pdf", null],
  ])("%s (%s)", (name, mime, want) => {
    expect(classifyFile(name, mime)).toEqual(want);
  });
  it("relabels a data URL", () => {
    expect(withMediaType("data:application/octet-stream;base64,PGI+", "text/html")).toBe("data:text/html;base64,PGI+");
    expect(withMediaType("data:,hi", "text/html")).toBe("data:text/html,hi");
  });
  it.each([
    ["image", "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["image", "javascript:alert(1)", null],
    ["image", "https://tracker.example/x.png", null],
    ["image", "data:text/html;base64,AAAA", null],
    ["audio", "data:audio/webm;codecs=opus;base64,AAAA", "data:audio/webm;codecs=opus;base64,AAAA"],
    ["audio", "data:video/webm;base64,AAAA", "data:video/webm;base64,AAAA"],
    ["html", "data:application/octet-stream;base64,PGI+", "data:text/html;charset=utf-8;base64,PGI+"],
    ["html: UTF-8 Chinese gets a charset", `data:text/html;base64,${btoa(String.fromCharCode(...new TextEncoder().encode("<h1>静态</h1>")))}`, `data:text/html;charset=utf-8;base64,${btoa(String.fromCharCode(...new TextEncoder().encode("<h1>静态</h1>")))}`],
    ["html: GBK bytes keep their own meta", "data:text/html;base64,vrI=", "data:text/html;base64,vrI="],
    ["html: a given charset stays", "data:text/html;charset=gbk;base64,vrI=", "data:text/html;charset=gbk;base64,vrI="],
    ["html: percent-encoded", "data:text/html,%3Cb%3E", "data:text/html;charset=utf-8,%3Cb%3E"],
    ["html", "data:no-comma", null],
    ["other", "data:image/png;base64,AAAA", null],
  ])("%s %s", (kind, dataUrl, want) => {
    expect(safeAttachmentUrl({ kind: kind.split(":")[0]!, dataUrl })).toBe(want);
  });
  it("refuses a data URL that is not a text", () => {
    expect(safeAttachmentUrl({ kind: "image", dataUrl: 42 })).toBeNull();
  });
});

describe("voice player maths", () => {
  it.each([
    [75.4, "1:15"],
    [0, "0:00"],
    [NaN, "0:00"],
    [Infinity, "0:00"],
    [-3, "0:00"],
    [3600, "60:00"],
  ])("%f reads %s", (s, want) => {
    expect(formatVoiceTime(s)).toBe(want);
  });
  it("seeks by the pointer's share of the bar, clamped, and not without a duration", () => {
    expect(seekPosition(150, 100, 200, 60)).toBe(15);
    expect(seekPosition(50, 100, 200, 60)).toBe(0);
    expect(seekPosition(400, 100, 200, 60)).toBe(60);
    expect(seekPosition(150, 100, 200, 0)).toBeNull();
    expect(seekPosition(150, 100, 200, NaN)).toBeNull();
    expect(progressRatio(30, 60)).toBe(0.5);
    expect(progressRatio(90, 60)).toBe(1);
    expect(progressRatio(5, 0)).toBe(0);
  });
});

describe("fileToAvatarDataUrl", () => {
  it("refuses files that are not images, and images above 8 MiB", async () => {
    await expect(fileToAvatarDataUrl(new File(["x"], "a.txt", { type: "text/plain" }))).rejects.toThrow("仅支持图片文件");
    const big = new File([new Uint8Array(AVATAR_MAX_BYTES + 1)], "big.png", { type: "image/png" });
    await expect(fileToAvatarDataUrl(big)).rejects.toThrow("图片太大 (> 8 MB), 请先压缩");
  });
  it("accepts exactly 8 MiB and goes on to decode it", async () => {
    const decode = vi.fn(async () => {
      throw new Error("decoder says no");
    });
    vi.stubGlobal("createImageBitmap", decode);
    try {
      const exact = new File([new Uint8Array(AVATAR_MAX_BYTES)], "exact.png", { type: "image/png" });
      await expect(fileToAvatarDataUrl(exact)).rejects.toThrow("decoder says no");
      expect(decode).toHaveBeenCalledTimes(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("avatar crop", () => {
  it("takes the centred square", () => {
    expect(centreSquare(400, 300)).toEqual({ side: 300, left: 50, top: 0 });
    expect(centreSquare(301, 500)).toEqual({ side: 301, left: 0, top: 99 });
  });
});

describe("adapterMeta", () => {
  it("describes built-in and custom adapters", () => {
    expect(adapterMeta("echo")).toBe("回声测试 · auto, 无需审批");
    expect(adapterMeta("my-bot")).toBe("（无描述, 自定义 adapter）");
    expect(adapterMeta("toString")).toBe("（无描述, 自定义 adapter）");
  });
});

describe("room page derivations", () => {
  const chat = (device: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id: device, device, text: "", receivedAt: 1, ...extra });
  it("marks agent-like senders as agents only for drawing", () => {
    expect(toBubbleMessage(chat("ai")).isAgent).toBe(true);
    expect(toBubbleMessage(chat("build-agent")).isAgent).toBe(true);
    expect(toBubbleMessage(chat("build-agent", { isAgent: false })).isAgent).toBe(false);
    expect(toBubbleMessage(chat("bob")).isAgent).toBe(false);
    expect(mentionCandidates([chat("ai"), chat("build-agent")])).toEqual(["claude", "codex", "echo"]);
  });
  it("collects adapters seen in the room", () => {
    const request = { invocation_id: "i", caller_user_id: "u", room_id: "r", adapter_id: "zed", prompt: "", prompt_sha256: "", expires_at: 0 };
    const got = mentionCandidates([chat("Gemini", { isAgent: true }), chat("claude", { isAgent: true }), chat("zed", { approvalRequest: request }), chat("", { isAgent: true })]);
    expect(got).toEqual(["Gemini", "claude", "codex", "echo", "zed"]);
  });
  it("chooses the device id: query, then account, then the anonymous id", () => {
    const anon = vi.fn(() => "anon-abcdef");
    expect(chooseDeviceId("?device=bob", "usr_1", anon)).toBe("bob");
    expect(chooseDeviceId("", "usr_1", anon)).toBe("usr_1");
    expect(chooseDeviceId("?device=", null, anon)).toBe("anon-abcdef");
    expect(anon).toHaveBeenCalledTimes(1);
  });
  it("keeps one anonymous id per profile", () => {
    const store = new Map<string, string>();
    const s = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    const first = anonymousDeviceId(s);
    expect(first).toMatch(/^anon-[0-9a-z]{6}$/);
    expect(store.get(DEVICE_ID_KEY)).toBe(first);
    expect(anonymousDeviceId(s)).toBe(first);
  });
});

describe("members", () => {
  const user = { id: "usr_me", email: "me@x.io", display_name: null, username: "meme", avatar_url: "/avatars/me.png" };
  const profiles = new Map<string, PublicProfile>([["usr_p", { id: "usr_p", username: "pat", display_name: "Pat", avatar_url: null }]]);
  it("lists the user, the agents and the peers in order", () => {
    const got = buildMembers(
      user,
      "usr_me",
      [{ id: "claude", description: null, usages: [], trust_scope: "confirm-each" }],
      [
        { conn_id: 1, device_id: "usr_p" },
        { conn_id: 2, device_id: "anon-q1w2e3" },
        { conn_id: 3, device_id: "usr_0123456789abcdef" },
      ],
      profiles,
    );
    expect(got.map((m) => [m.kind, m.id, m.label, m.subtitle])).toEqual([
      ["self", "usr_me", "meme", "当前账号"],
      ["agent", "claude", "claude", "AI 终端"],
      ["person", "usr_p", "Pat", "在线"],
      ["person", "anon-q1w2e3", "匿名用户", "anon-q1w2e3"],
      ["person", "usr_0123456789abcdef", "usr_012345", "在线"],
    ]);
  });
  it("uses the device id and 我 without an account", () => {
    expect(buildMembers(null, "bob", [], [], new Map())[0]).toMatchObject({ id: "bob", label: "我" });
  });
  it("one entry per person with a count of their connections", () => {
    const peers = [
      { conn_id: 1, device_id: "usr_p" },
      { conn_id: 2, device_id: "anon-q1w2e3" },
      { conn_id: 3, device_id: "usr_p" },
      { conn_id: 4, device_id: "usr_p" },
      { conn_id: 5, device_id: "anon-q1w2e3" },
    ];
    expect(buildMembers(user, "usr_me", [], peers, profiles).slice(1).map((m) => [m.key, m.label, m.subtitle, m.connections])).toEqual([
      ["peer:usr_p", "Pat", "在线 · 3 个连接", 3],
      ["peer:anon-q1w2e3", "匿名用户", "anon-q1w2e3 · 2 个连接", 2],
    ]);
  });
});
