/*
 * Builds the server's long-lived objects from the settings, wires them together and takes them
 * down again. The constructor opens the account store first, since the address key and most other
 * members draw on it. It then picks the message path: a NATS bus when one is configured, otherwise
 * a local bus over an on-disk relay log. The registry sits on that bus, and the bus starts once
 * open rooms and room owners are set. Afterwards the object turns session tokens into sessions and
 * users.
 */
#include "services.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "bus/nats_bus.hpp"
#include "mail/mail_setup.hpp"
#include "log.hpp"
#include "relay/local_bus.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace tessary {
namespace {

// Removals reach every socket at once over the bus; this catches the ones that did not.
constexpr std::chrono::seconds kMembershipAuditInterval{30};
// 32 random bytes; long enough that the address hash cannot be reversed by guessing the key.
constexpr std::size_t kSecretBytes = 32;

// Directories 0700 and files 0600, also where an older version left them open.
void restrict_access(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // Replace sets exactly these bits, so any group or other access the directory had is dropped.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // Does not descend into subdirectories, which is why prepared_dir calls this once more for the
  // avatars.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
  }
}

std::filesystem::path prepared_dir(const std::string& data_dir) {
  // Creates the data directory too, as the parent of avatars; directories already there are left
  // as they are.
  std::filesystem::create_directories(std::filesystem::path(data_dir) / "avatars");
  restrict_access(data_dir);
  restrict_access(std::filesystem::path(data_dir) / "avatars");
  return data_dir;
}

std::string load_or_create_secret(const std::filesystem::path& path) {
  if (std::ifstream in(path, std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    // An empty file counts as no key: control falls through and a new one is written over it.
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

// Every node must hash addresses with the same key: the first to start picks it.
std::string shared_secret(store::AccountsDb& db) {
  // The new token is only a proposal. If another node's row is there already, the insert does
  // nothing and the select returns that node's value, so the result must come from the table, not
  // from the token made here.
  return db.write([](store::Database& d) {
    d.prepare(
         "INSERT INTO server_secrets(name, value) VALUES('redeemer-address-key', ?) "
         "ON CONFLICT(name) DO NOTHING")
        .bind(1, crypto::random_token(kSecretBytes))
        .run();
    auto s = d.prepare("SELECT value FROM server_secrets WHERE name='redeemer-address-key'");
    s.step();
    return s.text(0);
  });
}

std::unique_ptr<store::AccountsDb> open_accounts(const Settings& s) {
  // Needed with a database URL as well: avatars are kept under this directory either way.
  prepared_dir(s.data_dir);  // the relay log and SQLite live there
  if (s.database_url) {
    // Enough connections for every thread that may use the store at once.
    std::size_t connections = s.threads + s.hash_workers + kBlockingThreads;
    // With 4 threads and 2 hash workers the pool holds 6 connections plus kBlockingThreads.
    return std::make_unique<store::AccountsDb>(*s.database_url, connections);
  }
  return std::make_unique<store::AccountsDb>(
      (std::filesystem::path(s.data_dir) / "accounts.db").string());
}

accounts::DelayPolicy login_policy(const Settings& s, int free_failures) {
  // Settings are in seconds, the policy in milliseconds: a delay of 2 becomes 2000. The count of
  // free failures is passed unscaled.
  return {free_failures, s.login_delay_s * 1000, s.login_max_delay_s * 1000};
}

std::string dummy_hash() {
  // The random password is dropped at once, so no one knows what would match this hash.
  auto hash = crypto::hash_password(crypto::random_token(kSecretBytes));
  if (!hash) throw std::runtime_error("password hashing failed");
  return *hash;
}

}  // namespace

// Wall-clock time, comparable across restarts, but it can jump when the system clock is set.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Services::Services(Settings s)
    : settings(std::move(s)),
      accounts_db(open_accounts(settings)),
      secret(accounts_db->engine() == store::Engine::kPostgres
                 ? shared_secret(*accounts_db)
                 : load_or_create_secret(std::filesystem::path(settings.data_dir) / "secret.key")),
      accounts(*accounts_db),
      invites(*accounts_db),
      memberships(*accounts_db),
      agent_tokens(*accounts_db),
      avatars(*accounts_db, std::filesystem::path(settings.data_dir) / "avatars"),
      relay_log(settings.bus ? nullptr
                             : std::make_unique<store::RelayLog>(
                                   (std::filesystem::path(settings.data_dir) / "relay.db").string(),
                                   store::Retention{settings.retain_frames, settings.retain_bytes,
                                                    settings.retain_total_bytes})),
      bus(settings.bus ? std::unique_ptr<relay::Bus>(std::make_unique<bus::NatsBus>(
                             *settings.bus,
                             bus::NatsLimits{settings.retain_frames, settings.retain_total_bytes,
                                             settings.max_frame_bytes}))
                       : std::make_unique<relay::LocalBus>(*relay_log)),
      registry(std::make_unique<relay::RoomRegistry>(*bus)),
      rooms(*registry),
      membership_audit(std::make_unique<relay::MembershipAudit>(*registry, memberships, *bus,
                                                                kMembershipAuditInterval)),
      mail_queue(*accounts_db),
      mailer(mail::make_mailer(settings, mail_queue)),
      login_by_account(login_policy(settings, settings.login_free_per_account)),
      login_by_ip(login_policy(settings, settings.login_free_per_ip)),
      signup_by_ip(login_policy(settings, settings.signup_free_refusals)),
      mail_limits(settings.mail_cooldown_s * 1000, settings.mails_per_client,
                  settings.mails_per_hour),
      dummy_password_hash(dummy_hash()) {
  memberships.set_open_rooms(settings.open_rooms, now_ms());
  name_room_owners();
  // Comes last: if an earlier step throws, the destructor does not run, and nothing would stop a
  // started bus.
  bus->start(*registry);
}

Services::~Services() {
  // Their threads call into the registry, which goes first.
  if (relay_log) relay_log->stop();
  // The destructor's body runs before any member is destroyed, so the registry still exists while
  // the bus stops.
  bus->stop();
}

void Services::name_room_owners() {
  std::vector<std::pair<std::string, std::string>> owners;
  for (const auto& [room, email] : settings.room_owners) {
    auto found = accounts.user_by_email(text::ascii_lower(email));
    // Only the mailbox's proven owner: an unverified account may be anyone's.
    if (!found || !found->first.email_verified) {
      log::warn("room owner " + email + " of " + room + " has no verified account; not named");
      // One bad entry does not stop the start or the other rooms; an account verified later is
      // named only when this runs again.
      continue;
    }
    owners.emplace_back(room, found->first.id);
  }
  memberships.set_owners(owners, now_ms());
}

std::optional<store::Session> Services::session_of(const std::string& token) {
  if (token.empty()) return std::nullopt;
  // The store is asked by the token's SHA-256, never by the token itself.
  return accounts.session(crypto::sha256_hex(token), now_ms());
}

std::optional<store::User> Services::authenticate(const std::string& token) {
  auto session = session_of(token);
  if (!session) return std::nullopt;
  return session->user;
}

}  // namespace tessary
