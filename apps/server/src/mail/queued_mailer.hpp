#pragma once
// Mails through an SMTP relay, never on a request's thread: send() writes the mail into the
// durable queue and returns; a worker thread claims due mails and hands them to the relay,
// trying again with growing pauses after a failure and giving up after a day.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mail/mailer.hpp"
#include "mail/mime.hpp"
#include "mail/smtp.hpp"
#include "store/mail_queue.hpp"

namespace tessary::mail {

// When a mail that failed `attempts` times so far (this one included) and was queued at
// `created_at` is tried next, or nullopt to give up: pauses double from 2 s up to 15 min, and
// nothing is tried later than a day after the mail was queued.
std::optional<std::int64_t> next_attempt_ms(std::int64_t attempts, std::int64_t created_at_ms,
                                            std::int64_t now_ms);

// What this process's mail workers did, for /metrics.
struct MailCounters {
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> failed_attempts{0};
  std::atomic<std::int64_t> given_up{0};
};
MailCounters& mail_counters();

// Hands one mail to the relay; smtp_send, or a stand-in in tests.
using Transport = std::function<SendOutcome(const std::string& from, const std::string& to,
                                            const std::string& message)>;

class QueuedMailer final : public Mailer {
 public:
  // `file` as LogMailer's: every mail is also appended there.
  QueuedMailer(store::MailQueue& queue, Mailbox from, std::string node,
               std::optional<std::string> file, Transport transport);
  ~QueuedMailer() override;
  QueuedMailer(const QueuedMailer&) = delete;
  QueuedMailer& operator=(const QueuedMailer&) = delete;

  void send(const Message& message) override;

 private:
  void work(const std::stop_token& stop);
  // Sends one due mail; false when none was due.
  bool send_one();

  store::MailQueue& queue_;
  Mailbox from_;
  std::string node_;
  LogMailer log_;
  Transport transport_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool queued_ = false;  // a mail was added since the worker last looked
  std::jthread worker_;  // last: stops first
};

}  // namespace tessary::mail
