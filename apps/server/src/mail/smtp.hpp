#pragma once
// Hands one mail to an SMTP relay through libcurl.
#include <optional>
#include <string>

namespace tessary::mail {

struct SmtpConfig {
  std::string url;  // smtp://HOST[:PORT] (STARTTLS) or smtps://HOST[:PORT]
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Plain smtp:// without STARTTLS, for a relay on this machine.
  bool insecure = false;
};

struct SendOutcome {
  bool sent = false;
  // The relay refused for good (a 5xx answer): sending again would change nothing.
  bool permanent = false;
  std::string error;  // names the relay's answer; never the password
};

// `message` is the whole mail with CRLF line ends; `from` and `to` are bare addresses for the
// envelope. Blocks until the relay answered, at most about a minute.
SendOutcome smtp_send(const SmtpConfig& config, const std::string& from, const std::string& to,
                      const std::string& message);

}  // namespace tessary::mail
