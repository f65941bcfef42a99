#pragma once
// Mails waiting for the SMTP relay, in the accounts database so that they survive a restart and
// every node sharing the database sends from one queue. A node claims a mail for a while before
// sending it; nobody else takes it meanwhile, so each mail goes out once.
#include <cstdint>
#include <optional>
#include <string>

#include "store/accounts_db.hpp"

namespace tessary::store {

struct QueuedMail {
  std::string id;
  std::string sender;     // envelope address
  std::string recipient;  // envelope address
  std::string message;    // the whole mail
  std::int64_t created_at = 0;
  std::int64_t attempts = 0;  // failed so far
};

class MailQueue {
 public:
  explicit MailQueue(AccountsDb& db) : db_(db) {}

  void add(const QueuedMail& mail, std::int64_t now);
  // The mail due longest ago whose claim (if any) ran out, now claimed by `node` until `until`.
  std::optional<QueuedMail> claim(const std::string& node, std::int64_t now, std::int64_t until);
  // Sent or given up.
  void remove(const std::string& id);
  // Failed once more; due again at `at`, for any node.
  void retry_at(const std::string& id, std::int64_t at);
  // When the next mail falls due (or its claim runs out), if any mail waits.
  std::optional<std::int64_t> next_due();
  std::int64_t depth();

 private:
  AccountsDb& db_;
};

}  // namespace tessary::store
