// The in-memory limits on guessing and flooding, with time passed in.
#include "accounts/limits.hpp"

#include <gtest/gtest.h>

using tessary::accounts::Cooldown;
using tessary::accounts::DelayPolicy;
using tessary::accounts::FailureLimiter;
using tessary::accounts::wait_text;

TEST(FailureLimiter, LocksAfterTheFreeFailuresForAGrowingTimeUpToTheMaximum) {
  FailureLimiter limiter(DelayPolicy{3, 1000, 5000});
  std::int64_t now = 1'000'000;
  // Lock after each failure, trying again only once the previous lock has passed.
  const std::int64_t expected[] = {0, 0, 0, 1000, 2000, 4000, 5000, 5000};
  for (std::int64_t lock : expected) {
    ASSERT_EQ(limiter.wait_ms("k", now), 0);
    limiter.failed("k", now);
    EXPECT_EQ(limiter.wait_ms("k", now), lock);
    EXPECT_EQ(limiter.wait_ms("other", now), 0);
    now += lock;
  }
  limiter.succeeded("k");
  limiter.failed("k", now);
  EXPECT_EQ(limiter.wait_ms("k", now), 0);
}

TEST(FailureLimiter, AKeyQuietForADayStartsOver) {
  FailureLimiter limiter(DelayPolicy{1, 1000, 60000});
  limiter.failed("k", 0);
  limiter.failed("k", 0);
  EXPECT_EQ(limiter.wait_ms("k", 0), 1000);
  std::int64_t later = 24LL * 3600 * 1000 + 1;
  limiter.failed("k", later);
  EXPECT_EQ(limiter.wait_ms("k", later), 0);
}

TEST(Cooldown, AllowsOneEventPerKeyPerPeriod) {
  Cooldown cooldown(60000);
  EXPECT_EQ(cooldown.take("a", 0), 0);
  EXPECT_EQ(cooldown.take("a", 1000), 59000);
  EXPECT_EQ(cooldown.take("b", 1000), 0);
  EXPECT_EQ(cooldown.take("a", 60000), 0);
  EXPECT_EQ(cooldown.take("a", 60001), 59999);
  Cooldown off(0);
  EXPECT_EQ(off.take("a", 0), 0);
  EXPECT_EQ(off.take("a", 0), 0);
}

TEST(WaitText, NamesSecondsThenMinutes) {
  EXPECT_EQ(wait_text(1), "1 秒");
  EXPECT_EQ(wait_text(59001), "60 秒");
  EXPECT_EQ(wait_text(119000), "119 秒");
  EXPECT_EQ(wait_text(120000), "2 分钟");
  EXPECT_EQ(wait_text(900000), "15 分钟");
}
