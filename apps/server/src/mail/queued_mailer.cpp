/*
 * Moves mails from callers to the relay by way of a database queue that holds all a retry needs.
 * send() composes and stores a mail, then wakes the worker thread; work() calls send_one() until
 * nothing is due, then sleeps. send_one() claims a mail, runs the transport, and either removes
 * the mail or sets its next attempt. Callers and worker meet in the queue and in `queued_`, which
 * `mu_` guards.
 */
#include "mail/queued_mailer.hpp"

#include <algorithm>
#include <chrono>

#include "log.hpp"
#include "store/database.hpp"
#include "util/crypto.hpp"

namespace tessary::mail {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kFirstPauseMs = 2'000;
constexpr std::int64_t kLongestPauseMs = 15 * 60'000;
constexpr std::int64_t kGiveUpAfterMs = 24 * 3'600'000;
// A claim outlasts the relay's longest transfer, so nobody else sends a mail still in flight.
constexpr std::int64_t kClaimMs = 5 * 60'000;
// How often the worker looks without being woken: mails queued or freed by other nodes.
constexpr auto kIdleLook = 5s;
// After the database failed, the worker waits this long before it looks again.
constexpr auto kAfterDatabaseError = 5s;

// Wall-clock time, because these values are stored in the queue and must still mean the same to
// other nodes and after a restart.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MailCounters& mail_counters() {
  static MailCounters counters;
  return counters;
}

std::optional<std::int64_t> next_attempt_ms(std::int64_t attempts, std::int64_t created_at_ms,
                                            std::int64_t now_ms) {
  std::int64_t pause = kFirstPauseMs;
  // One failure waits 2 s and nine wait 512 s; ten would wait 1024 s but are cut to 900 s.
  // Doubling stops once the limit is passed, so a large count cannot overflow.
  for (std::int64_t i = 1; i < attempts && pause < kLongestPauseMs; ++i) pause *= 2;
  std::int64_t at = now_ms + std::min(pause, kLongestPauseMs);
  if (at > created_at_ms + kGiveUpAfterMs) return std::nullopt;
  return at;
}

QueuedMailer::QueuedMailer(store::MailQueue& queue, Mailbox from, std::string node,
                           std::optional<std::string> file, Transport transport)
    : queue_(queue),
      from_(std::move(from)),
      node_(std::move(node)),
      log_(std::move(file)),
      transport_(std::move(transport)),
      worker_([this](const std::stop_token& stop) { work(stop); }) {}

// The worker looks at the stop request only between mails, so destruction waits for a transfer in
// flight.
QueuedMailer::~QueuedMailer() {
  worker_.request_stop();
  wake_.notify_all();
}

void QueuedMailer::send(const Message& m) {
  // Recipients are checked addresses; one with a line break would add headers of its own.
  if (!parse_mailbox(m.to)) {
    log::warn("not mailing an invalid address");
    return;
  }
  log_.send(m);
  auto now = now_ms();
  // The text is composed once and stored, so each retry carries the same Message-ID and Date.
  Composed mail = compose(from_, m.to, m.subject, m.body, m.link, m.app_link, now / 1000,
                          crypto::random_id(24));
  queue_.add({mail.message_id, from_.address, m.to, mail.text, now, 0}, now);
  {
    std::lock_guard lock(mu_);
    queued_ = true;
  }
  wake_.notify_all();
}

void QueuedMailer::work(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::chrono::milliseconds pause = kIdleLook;
    try {
      if (send_one()) continue;
      if (auto due = queue_.next_due()) {
        // A mail already due gives a negative difference, which becomes 0; one due in 2 s waits 2
        // s, one due in 10 min only 5 s.
        pause = std::clamp<std::chrono::milliseconds>(std::chrono::milliseconds(*due - now_ms()),
                                                      0ms, kIdleLook);
      }
    } catch (const store::DbError&) {
      // The accounts database is away (PostgreSQL restarting): requests say so; mails wait.
      pause = kAfterDatabaseError;
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, pause, [this] { return queued_; });
    queued_ = false;
  }
}

bool QueuedMailer::send_one() {
  auto now = now_ms();
  auto mail = queue_.claim(node_, now, now + kClaimMs);
  if (!mail) return false;
  SendOutcome outcome = transport_(mail->sender, mail->recipient, mail->message);
  if (outcome.sent) {
    queue_.remove(mail->id);
    ++mail_counters().sent;
    return true;
  }
  ++mail_counters().failed_attempts;
  // `attempts` holds the failures before this one, hence the + 1. The clock is read again because
  // the transfer itself may have taken a while.
  auto next = outcome.permanent ? std::nullopt
                                : next_attempt_ms(mail->attempts + 1, mail->created_at, now_ms());
  if (!next) {
    log::error("mail " + mail->id + " to " + mail->recipient + " given up after " +
               std::to_string(mail->attempts + 1) + " attempts: " + outcome.error);
    queue_.remove(mail->id);
    ++mail_counters().given_up;
  } else {
    if (mail->attempts == 0) {
      log::warn("mail " + mail->id + " to " + mail->recipient + " not sent (" + outcome.error +
                "); trying again for up to a day");
    }
    queue_.retry_at(mail->id, *next);
  }
  // True after a failure as well: this mail has been dealt with, and work() goes on to the next
  // due one without a pause.
  return true;
}

}  // namespace tessary::mail
