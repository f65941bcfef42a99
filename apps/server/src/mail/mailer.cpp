#include "mail/mailer.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "log.hpp"

namespace tessary::mail {

void LogMailer::send(const Message& m) {
  log::info("mail to " + m.to + ": " + m.subject + " " + m.link);
  if (!file_) return;
  std::lock_guard lock(mu_);
  std::ofstream out(*file_, std::ios::app);
  out << nlohmann::json{{"to", m.to},
                        {"subject", m.subject},
                        {"body", m.body},
                        {"link", m.link},
                        {"app_link", m.app_link}}
             .dump()
      << '\n';
  if (!out) log::warn("cannot append to the mail file " + *file_);
}

}  // namespace tessary::mail
