import { describe, expect, it } from "vitest";
import { voiceClipName } from "./readFile";

describe("voiceClipName", () => {
  it("replaces colons and full stops of the moment's ISO form", () => {
    expect(voiceClipName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 67)))).toBe("voice-2026-01-02T03-04-05-067Z.webm");
  });
});
