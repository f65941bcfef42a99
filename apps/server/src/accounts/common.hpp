#pragma once
// Helpers shared by the account, profile and invitation handlers.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/api.hpp"
#include "services.hpp"

namespace tessary::accounts {

using Handler = std::optional<api::Response> (*)(const api::Request&, Services&);

std::optional<api::Response> auth_routes(const api::Request& req, Services& s);
std::optional<api::Response> profile_routes(const api::Request& req, Services& s);
std::optional<api::Response> key_routes(const api::Request& req, Services& s);
std::optional<api::Response> invite_routes(const api::Request& req, Services& s);
std::optional<api::Response> room_routes(const api::Request& req, Services& s);
std::optional<api::Response> member_routes(const api::Request& req, Services& s);
std::optional<api::Response> agent_token_routes(const api::Request& req, Services& s);

nlohmann::json user_json(const store::User& u);
nlohmann::json public_profile_json(const store::User& u);
nlohmann::json pubkey_json(const store::Pubkey& k);
// The signed-in account, or a 401 refusal.
store::User require_user(const api::Request& req, Services& s);
store::Session require_session(const api::Request& req, Services& s);
// The routes that hash a password; the server runs them on the hashing pool.
bool hashes_password(const std::string& method, const std::vector<std::string>& segments);
// Trimmed and lower-cased, or a 400 refusal.
std::string normalized_email(const std::string& raw);

}  // namespace tessary::accounts
