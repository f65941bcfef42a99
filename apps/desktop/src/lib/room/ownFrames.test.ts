import { describe, expect, it } from "vitest";
import { OwnFrames } from "./ownFrames";

const ME = "usr_me";

describe("own frames", () => {
  const handed = (frame: string, afterSeq: number | null, connId: number | null = 1) => ({ frame, connId, afterSeq });
  const env = (seq: number, frame: string, connId: number | null = 1, deviceId = ME) => ({ seq, ts: 0, connId, deviceId, frame });

  // `lost`: the handed frames that no relayed frame was the copy of.
  it.each([
    ["found in order", [handed("a", 0), handed("b", 0)], [env(1, "a"), env(2, "b")], []],
    ["a frame before the message was handed does not count", [handed("a", 5)], [env(3, "a")], ["a"]],
    ["one copy answers one message", [handed("x", 0), handed("x", 0)], [env(1, "x")], ["x"]],
    ["a later copy does not answer an earlier lost one out of order", [handed("a", 0), handed("b", 0)], [env(2, "b")], ["a"]],
    ["the same text from the account's other window is not this window's", [handed("ok", 0, 7)], [env(1, "ok", 9)], ["ok"]],
    ["the same text from another device is not this window's", [handed("ok", 0, 7)], [env(1, "ok", 7, "usr_bob")], ["ok"]],
    ["the relay's own frames are nobody's", [handed("ok", 0, 7)], [env(1, "ok", null)], ["ok"]],
    ["a frame handed before its connection was known matches any of this device's", [handed("ok", 0, null)], [env(1, "ok", 9)], []],
  ])("%s", (_name, frames, replay, lost) => {
    const own = new OwnFrames(ME);
    frames.forEach((f, i) => own.handed({ id: `b${i}`, ...f }));
    const claimed = new Set(replay.map((e) => own.claim(e)?.id));
    expect(frames.filter((_, i) => !claimed.has(`b${i}`)).map((f) => f.frame)).toEqual(lost);
  });

  it("a frame handed again is looked for on its new connection only", () => {
    const own = new OwnFrames(ME);
    own.handed({ id: "m", frame: "hi", connId: 7, afterSeq: 0 });
    own.handed({ id: "m", frame: "hi", connId: 8, afterSeq: 2 });
    expect(own.claim(env(1, "hi", 7))).toBeNull();
    expect(own.claim(env(3, "hi", 8))?.id).toBe("m");
    expect(own.claim(env(4, "hi", 8))).toBeNull();
  });
});
