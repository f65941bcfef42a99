#pragma once
// Everything a request or a socket needs, built once at start-up.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "accounts/limits.hpp"
#include "mail/mailer.hpp"
#include "relay/membership_audit.hpp"
#include "relay/room_registry.hpp"
#include "settings.hpp"
#include "store/account_store.hpp"
#include "store/agent_token_store.hpp"
#include "store/avatar_store.hpp"
#include "store/invite_store.hpp"
#include "store/mail_queue.hpp"
#include "store/relay_log.hpp"
#include "store/room_store.hpp"

namespace tessary {

// Threads for requests that may block: synced commits and files are slow, and a
// few at once is all a single server sees. Password hashing has its own pool.
inline constexpr unsigned kBlockingThreads = 2;
// Sessions stay valid this long after sign-in; a month suits a desktop client.
inline constexpr std::int64_t kSessionLifetimeMs = 30LL * 24 * 3600 * 1000;
// E-mailed sign-in and reset links work this long, once.
inline constexpr std::int64_t kLinkLifetimeMs = 10LL * 60 * 1000;

struct Services {
  explicit Services(Settings s);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  Settings settings;
  std::unique_ptr<store::AccountsDb> accounts_db;
  // Keys the redeemer address hash: in the data directory, or in PostgreSQL where nodes share it.
  std::string secret;
  store::AccountStore accounts;
  store::InviteStore invites;
  store::RoomStore memberships;
  store::AgentTokenStore agent_tokens;
  store::AvatarStore avatars;
  // The rooms' traffic goes through the bus: a local one on the relay log, or NATS.
  std::unique_ptr<store::RelayLog> relay_log;  // a single node's only
  std::unique_ptr<relay::Bus> bus;
  std::unique_ptr<relay::RoomRegistry> registry;
  relay::RoomRegistry& rooms;
  std::unique_ptr<relay::MembershipAudit> membership_audit;
  // Mails waiting for the SMTP relay, when there is one.
  store::MailQueue mail_queue;
  std::unique_ptr<mail::Mailer> mailer;
  // Limits on guessing and flooding (see docs/server.md); they live in memory.
  accounts::FailureLimiter login_by_account;
  accounts::FailureLimiter login_by_ip;
  accounts::FailureLimiter signup_by_ip;
  accounts::MailLimits mail_limits;
  // Checked in place of a missing password, so a login takes as long for any address.
  std::string dummy_password_hash;

  // The account of a bearer token, if the token is a live session.
  std::optional<store::User> authenticate(const std::string& token);
  std::optional<store::Session> session_of(const std::string& token);

 private:
  // Applies the operator's --room-owners.
  void name_room_owners();
};

std::int64_t now_ms();

}  // namespace tessary
