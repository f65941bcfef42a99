/*
 * Turns the settings into a mailer object. The relay branch gathers an SmtpConfig and gives
 * QueuedMailer a callback that ends in smtp_send.
 */
#include "mail/mail_setup.hpp"

#include <fstream>
#include <stdexcept>

#include "mail/queued_mailer.hpp"

namespace tessary::mail {

std::string read_password_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // An empty file fails here too, but one holding just a newline gives an empty password.
  if (!in || !std::getline(in, line)) {
    throw std::runtime_error("cannot read the SMTP password file " + path);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::unique_ptr<Mailer> make_mailer(const Settings& settings, store::MailQueue& queue) {
  if (!settings.smtp_url) return std::make_unique<LogMailer>(settings.mail_file);
  SmtpConfig smtp{*settings.smtp_url, settings.smtp_user, settings.smtp_password,
                  settings.smtp_insecure};
  // The file's password replaces the one given directly.
  if (settings.smtp_password_file) smtp.password = read_password_file(*settings.smtp_password_file);
  // Settings checked it.
  Mailbox from = *parse_mailbox(*settings.mail_from);
  // The callback holds its own copy of smtp, so it stays valid after this function returns.
  return std::make_unique<QueuedMailer>(
      queue, std::move(from), settings.node_id, settings.mail_file,
      [smtp](const std::string& sender, const std::string& to, const std::string& message) {
        return smtp_send(smtp, sender, to, message);
      });
}

}  // namespace tessary::mail
