#include "mail/mailer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "log.hpp"

namespace tessary::mail {
namespace {

// Appends one line to a file that only the server's user may read: each line holds a live link.
bool append_private(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A file made earlier with wider rights is narrowed.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < line.size()) {
    auto n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = done == line.size();
  ::close(fd);
  return ok;
}

}  // namespace

void LogMailer::send(const Message& m) {
  // The link is a credential: the log names only the mail.
  log::info("mail to " + m.to + ": " + m.subject);
  if (!file_) return;
  std::lock_guard lock(mu_);
  auto line = nlohmann::json{{"to", m.to},
                             {"subject", m.subject},
                             {"body", m.body},
                             {"link", m.link},
                             {"app_link", m.app_link}}
                  .dump() +
              '\n';
  if (!append_private(*file_, line)) {
    log::warn("cannot append to the mail file " + *file_ + ": " + std::strerror(errno));
  }
}

}  // namespace tessary::mail
