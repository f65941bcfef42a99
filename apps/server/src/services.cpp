#include "services.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "util/crypto.hpp"

namespace tessary {
namespace {

// 32 random bytes; long enough that the address hash cannot be reversed by guessing the key.
constexpr std::size_t kSecretBytes = 32;

std::filesystem::path prepared_dir(const std::string& data_dir) {
  std::filesystem::create_directories(data_dir);
  std::filesystem::create_directories(std::filesystem::path(data_dir) / "avatars");
  return data_dir;
}

std::string load_or_create_secret(const std::filesystem::path& path) {
  if (std::ifstream in(path, std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (!ss.str().empty()) return ss.str();
  }
  std::string secret = crypto::random_token(kSecretBytes);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << secret;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), 0600);
  return secret;
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Services::Services(Settings s)
    : settings(std::move(s)),
      avatar_dir(prepared_dir(settings.data_dir) / "avatars"),
      secret(load_or_create_secret(std::filesystem::path(settings.data_dir) / "secret.key")),
      accounts_db((std::filesystem::path(settings.data_dir) / "accounts.db").string()),
      accounts(accounts_db),
      invites(accounts_db),
      relay_log((std::filesystem::path(settings.data_dir) / "relay.db").string(),
                store::Retention{settings.retain_frames, settings.retain_bytes}),
      rooms(relay_log),
      mailer(std::make_unique<mail::LogMailer>(settings.mail_file)) {}

std::optional<store::User> Services::authenticate(const std::string& token) {
  if (token.empty()) return std::nullopt;
  return accounts.user_for_token(crypto::sha256_hex(token), now_ms(), kSessionLifetimeMs);
}

}  // namespace tessary
