#pragma once
// The mailer the settings ask for: through the SMTP relay's queue when --smtp-url is given,
// else to the log and --mail-file only.
#include <memory>
#include <string>

#include "mail/mailer.hpp"
#include "settings.hpp"
#include "store/mail_queue.hpp"

namespace tessary::mail {

// Throws std::runtime_error when the password file cannot be read.
std::unique_ptr<Mailer> make_mailer(const Settings& settings, store::MailQueue& queue);

// The first line of a password file, without its line end.
std::string read_password_file(const std::string& path);

}  // namespace tessary::mail
