import { formatClock, formatDivider, formatTs, sameDay } from "./time";

// Wednesday 27 May 2026, 10:00 local time.
const NOW = new Date(2026, 4, 27, 10, 0).getTime();
const at = (month: number, day: number, h = 12, m = 0) => new Date(2026, month - 1, day, h, m).getTime();

describe("formatTs", () => {
  it.each([
    ["same day, early morning", at(5, 27, 0, 5), "00:05"],
    ["three days ago", at(5, 24, 9), "3天前"],
    ["six days ago", at(5, 21, 9), "6天前"],
    ["ten days ago on 17 May", at(5, 17), "5/17"],
    ["on 5 March", at(3, 5), "3/5"],
    ["an earlier day less than 24 h back", at(5, 26, 23), "昨天"],
    ["a later day (clock skew)", at(5, 29), "5/29"],
  ])("%s", (_name, ts, want) => {
    expect(formatTs(ts, NOW)).toBe(want);
  });
});

describe("formatDivider", () => {
  it.each([
    ["today", at(5, 27, 0, 1), "今天"],
    ["yesterday", at(5, 26, 23, 59), "昨天"],
    ["Monday two days back", at(5, 25), "周一"],
    ["Sunday", at(5, 24), "周日"],
    ["Saturday", at(5, 23), "周六"],
    ["Friday", at(5, 22), "周五"],
    ["Thursday six days back", at(5, 21), "周四"],
    ["seven days back", at(5, 20), "5月20日"],
    ["tomorrow (clock skew) gets its weekday", at(5, 28), "周四"],
    ["a date of another month", at(1, 3), "1月3日"],
  ])("%s", (_name, ts, want) => {
    expect(formatDivider(ts, NOW)).toBe(want);
  });
});

describe("sameDay and formatClock", () => {
  it("splits at local midnight", () => {
    expect(sameDay(at(5, 27, 0, 0), at(5, 27, 23, 59))).toBe(true);
    expect(sameDay(at(5, 26, 23, 59), at(5, 27, 0, 0))).toBe(false);
  });
  it("pads both parts", () => {
    expect(formatClock(at(5, 27, 7, 3))).toBe("07:03");
    expect(formatClock(at(5, 27, 23, 59))).toBe("23:59");
  });
});
