// The in-memory limits on guessing and flooding, with time passed in.
#include "accounts/limits.hpp"

#include <gtest/gtest.h>

using tessary::accounts::Budget;
using tessary::accounts::Cooldown;
using tessary::accounts::DelayPolicy;
using tessary::accounts::FailureLimiter;
using tessary::accounts::MailLimits;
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

TEST(Budget, SpendsABurstThenGivesOneBackPerInterval) {
  Budget budget(4, 60000);  // one back every 15 s
  std::int64_t now = 1'000'000;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(budget.take("a", now), 0) << i;
  EXPECT_EQ(budget.take("a", now), 15000);
  EXPECT_EQ(budget.take("a", now + 5000), 10000);
  EXPECT_EQ(budget.take("b", now), 0);
  EXPECT_EQ(budget.take("a", now + 15000), 0);
  EXPECT_EQ(budget.take("a", now + 15000), 15000);
  // A whole window later the whole budget is back, not more.
  now += 15000 + 60000;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(budget.take("a", now), 0) << i;
  EXPECT_GT(budget.take("a", now), 0);
}

TEST(MailLimits, StopsOneClientManyAddressesAndManyClients) {
  const std::int64_t hour = 3600 * 1000;
  MailLimits limits(60000, 3, 5);
  std::int64_t now = 1'000'000;
  // One client, fresh addresses each time: its budget runs out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limits.take("10.0.0.1", "a" + std::to_string(i), now), 0);
  EXPECT_EQ(limits.take("10.0.0.1", "fresh", now), hour / 3);
  // A second mail to one address waits for its cooldown, and the try costs the client.
  EXPECT_EQ(limits.take("10.0.0.2", "a0", now), 60000);
  EXPECT_EQ(limits.take("10.0.0.2", "b", now), 0);
  EXPECT_EQ(limits.take("10.0.0.2", "c", now), 0);
  EXPECT_GT(limits.take("10.0.0.2", "d", now), 0);
  // Many clients within their budgets: the server's runs out (3 + 2 mails so far).
  EXPECT_EQ(limits.take("10.0.0.3", "e", now), hour / 5);
  EXPECT_EQ(limits.take("10.0.0.3", "e", now + hour / 5), 0);
}

TEST(WaitText, NamesSecondsThenMinutes) {
  EXPECT_EQ(wait_text(1), "1 秒");
  EXPECT_EQ(wait_text(59001), "60 秒");
  EXPECT_EQ(wait_text(119000), "119 秒");
  EXPECT_EQ(wait_text(120000), "2 分钟");
  EXPECT_EQ(wait_text(900000), "15 分钟");
}
