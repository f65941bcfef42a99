/*
 * Pins the gate's limits and path rules with fixed inputs. The two throttles take the time in
 * milliseconds as an argument, so a whole minute passes without sleeping. The path tests build a
 * real directory tree, named by process id, because symlinks and permissions have to exist on
 * disk.
 */
#include "gate.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace agent_host {
namespace {

namespace fs = std::filesystem;

TEST(RateGate, SlidingMinutePerCaller) {
  RateGate gate(2);
  EXPECT_TRUE(gate.admit("usr_a", 0));
  EXPECT_TRUE(gate.admit("usr_a", 10'000));
  EXPECT_FALSE(gate.admit("usr_a", 59'999));
  EXPECT_TRUE(gate.admit("usr_b", 59'999));
  // Holds 10'000 and 60'000 now. The refusal at 59'999 took no slot, or this call would fail too.
  EXPECT_TRUE(gate.admit("usr_a", 60'000));  // the first one left the window
  EXPECT_FALSE(gate.admit("usr_a", 60'001));
}

TEST(NoticeThrottle, OneNoticePerKeyAMinute) {
  NoticeThrottle t;
  EXPECT_TRUE(t.allow("room\nanonymous", 0));
  EXPECT_FALSE(t.allow("room\nanonymous", 59'999));
  EXPECT_TRUE(t.allow("room\nusr_a", 59'999));
  EXPECT_TRUE(t.allow("room\nanonymous", 60'000));
  EXPECT_FALSE(t.allow("room\nusr_a", 60'000));
}

TEST(PathGate, InsideOnlyByWholeComponentsAfterLinks) {
  const fs::path root = fs::temp_directory_path() / ("agent-host-gate-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "code" / "proj");
  // Shares the text prefix "code" with the allowed root, so plain string comparison would let it
  // in.
  fs::create_directories(root / "code2");
  fs::create_directories(root / "other");
  fs::create_directory_symlink(root / "other", root / "code" / "escape");
  const std::vector<fs::path> allowed{root / "code"};
  struct Case {
    fs::path dir;
    bool inside;
  } cases[] = {
      {root / "code", true},
      {root / "code" / "proj", true},
      {root / "code" / "new-dir", true},
      {root / "code2", false},
      {root / "code" / ".." / "other", false},
      {root / "code" / "escape", false},
      {root / "code" / "escape" / "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_allowed(c.dir, allowed), c.inside) << c.dir;
  fs::remove_all(root);
}

TEST(PathGate, WorkdirIsCreatedOwnerOnly) {
  const fs::path root = fs::temp_directory_path() / ("agent-host-wd-" + std::to_string(getpid()));
  fs::remove_all(root);
  std::string error;
  const fs::path dir = prepare_workdir({root / "ws"}, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(dir, fs::canonical(root / "ws"));
  // The mask drops the bits outside rwx before comparing with 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(root);
}

}  // namespace
}  // namespace agent_host
