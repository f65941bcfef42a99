#pragma once
// In-memory limits on guessing and flooding: failures that lock a key for a growing time,
// and a cooldown between mails to one address. Both forget what they no longer need.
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

// "30 秒" or "15 分钟": a wait as the refusal texts name it.
std::string wait_text(std::int64_t ms);

}  // namespace tessary::accounts
