#include "accounts/limits.hpp"

#include <algorithm>

namespace tessary::accounts {
namespace {

// A key whose last failure is this old starts afresh.
constexpr std::int64_t kForgetAfterMs = 24LL * 3600 * 1000;
// Above this many keys, entries that no longer matter are dropped; a flood of made-up keys
// then costs memory only for as long as each key still counts.
constexpr std::size_t kPruneAbove = 100000;
constexpr std::int64_t kHourMs = 3600LL * 1000;

}  // namespace

std::int64_t FailureLimiter::wait_ms(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  return std::max<std::int64_t>(0, it->second.locked_until - now);
}

void FailureLimiter::failed(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (entries_.size() > kPruneAbove) forget_old(now);
  auto& e = entries_[key];
  if (e.failures > 0 && now - e.last_failure > kForgetAfterMs) e = Entry{};
  e.failures += 1;
  e.last_failure = now;
  int over = e.failures - policy_.free_failures;
  if (over <= 0) return;
  std::int64_t delay = policy_.first_delay_ms;
  for (int i = 1; i < over && delay < policy_.max_delay_ms; ++i) delay *= 2;
  e.locked_until = now + std::min(delay, policy_.max_delay_ms);
}

void FailureLimiter::succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void FailureLimiter::forget_old(std::int64_t now) {
  std::erase_if(entries_, [now](const auto& kv) {
    return kv.second.locked_until <= now && now - kv.second.last_failure > kForgetAfterMs;
  });
  // Still too many: keep only keys that are locked now.
  if (entries_.size() > kPruneAbove) {
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.locked_until <= now; });
  }
}

std::int64_t Cooldown::take(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (last_.size() > kPruneAbove) forget_old(now);
  auto [it, fresh] = last_.try_emplace(key, now);
  if (fresh) return 0;
  std::int64_t left = it->second + cooldown_ms_ - now;
  if (left > 0) return left;
  it->second = now;
  return 0;
}

void Cooldown::forget_old(std::int64_t now) {
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= cooldown_ms_; });
}

Budget::Budget(std::int64_t per_window, std::int64_t window_ms)
    : window_ms_(window_ms), interval_ms_(std::max<std::int64_t>(1, window_ms / per_window)) {}

std::int64_t Budget::take(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (full_at_.size() > kPruneAbove) forget_old(now);
  auto it = full_at_.try_emplace(key, now).first;
  // Each event pushes the time the budget is whole again one interval further; past a
  // whole window ahead, the budget is spent.
  std::int64_t next = std::max(it->second, now) + interval_ms_;
  if (next - now > window_ms_) return next - now - window_ms_;
  it->second = next;
  return 0;
}

void Budget::forget_old(std::int64_t now) {
  std::erase_if(full_at_, [now](const auto& kv) { return kv.second <= now; });
}

MailLimits::MailLimits(std::int64_t cooldown_ms, std::int64_t per_client_hourly,
                       std::int64_t hourly)
    : per_client_(per_client_hourly, kHourMs), per_email_(cooldown_ms), total_(hourly, kHourMs) {}

std::int64_t MailLimits::take(const std::string& client, const std::string& email,
                              std::int64_t now) {
  if (auto wait = per_client_.take(client, now)) return wait;
  if (auto wait = per_email_.take(email, now)) return wait;
  return total_.take("", now);
}

std::string wait_text(std::int64_t ms) {
  std::int64_t seconds = std::max<std::int64_t>(1, (ms + 999) / 1000);
  if (seconds < 120) return std::to_string(seconds) + " 秒";
  return std::to_string((seconds + 59) / 60) + " 分钟";
}

}  // namespace tessary::accounts
