#pragma once
// In-memory limits on guessing and flooding: failures that lock a key for a growing time,
// a cooldown between mails to one address, and budgets of events per hour. All forget what
// they no longer need.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessary::accounts {

struct DelayPolicy {
  int free_failures = 5;               // failures allowed before the first lock
  std::int64_t first_delay_ms = 1000;  // the first lock; each further failure doubles it
  std::int64_t max_delay_ms = 900000;  // no lock is longer
};

// Counts failures per key (an address, an account). Past the free ones, each failure locks
// the key for twice as long as the last, up to the maximum. A key quiet for a day starts over.
class FailureLimiter {
 public:
  explicit FailureLimiter(DelayPolicy policy) : policy_(policy) {}

  // Milliseconds until the key may try again; 0 when it may try now.
  std::int64_t wait_ms(const std::string& key, std::int64_t now);
  void failed(const std::string& key, std::int64_t now);
  void succeeded(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    std::int64_t last_failure = 0;
    std::int64_t locked_until = 0;
  };
  void forget_old(std::int64_t now);

  DelayPolicy policy_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// At most one event per key per `cooldown_ms`.
class Cooldown {
 public:
  explicit Cooldown(std::int64_t cooldown_ms) : cooldown_ms_(cooldown_ms) {}

  // 0 and the event is recorded, or the milliseconds left before the key may have another.
  std::int64_t take(const std::string& key, std::int64_t now);

 private:
  void forget_old(std::int64_t now);

  std::int64_t cooldown_ms_;
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> last_;
};

// At most `per_window` events per key in any `window_ms`, given back evenly over the
// window: a burst may spend the whole budget at once, then one more comes every
// window/per_window.
class Budget {
 public:
  Budget(std::int64_t per_window, std::int64_t window_ms);

  // 0 and one event is spent, or the milliseconds until the key has one again.
  std::int64_t take(const std::string& key, std::int64_t now);

 private:
  void forget_old(std::int64_t now);

  std::int64_t window_ms_;
  std::int64_t interval_ms_;  // the time one event takes to come back
  std::mutex mu_;
  // Per key, when its budget is whole again; a key past that time is not kept.
  std::unordered_map<std::string, std::int64_t> full_at_;
};

// The mails that requests may cause: one per address per cooldown, a budget per client
// address, and one for the whole server, so that neither one client (any addresses) nor
// many (each under its budget) can flood mailboxes or the mail system.
class MailLimits {
 public:
  MailLimits(std::int64_t cooldown_ms, std::int64_t per_client_hourly, std::int64_t hourly);

  // 0 when a mail to `email` for a request from `client` may go now (it is counted),
  // else the milliseconds to wait. A refused request still spends the client's budget.
  std::int64_t take(const std::string& client, const std::string& email, std::int64_t now);

 private:
  Budget per_client_;
  Cooldown per_email_;
  Budget total_;
};

// "30 秒" or "15 分钟": a wait as the refusal texts name it.
std::string wait_text(std::int64_t ms);

}  // namespace tessary::accounts
