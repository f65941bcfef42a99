#pragma once
// Delivery of e-mailed links. The embedded default appends each mail to a file
// readable by the server's user only (and logs that a mail went out, never the
// link); a real transport implements the same interface.
#include <mutex>
#include <optional>
#include <string>

namespace tessary::mail {

struct Message {
  std::string to;
  std::string subject;
  std::string body;
  std::string link;
  // The same link for the desktop app (tessary://localhost/#/…), or empty.
  std::string app_link;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual void send(const Message& message) = 0;
};

// Writes "mail to <address>: <subject>" to the log, and each message as one JSON
// line {to, subject, body, link, app_link} to `file` (mode 0600) when given.
class LogMailer final : public Mailer {
 public:
  explicit LogMailer(std::optional<std::string> file) : file_(std::move(file)) {}
  void send(const Message& message) override;

 private:
  std::optional<std::string> file_;
  std::mutex mu_;
};

}  // namespace tessary::mail
