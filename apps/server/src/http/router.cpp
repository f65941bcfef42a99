/*
 * Maps one parsed HTTP request to one reply. handle answers OPTIONS first, then splits the target,
 * offers the request to serve_files, and only then tries the account routes in turn. An empty
 * optional from either stage means the request is not theirs and the next one is asked. Exceptions
 * thrown in those stages become JSON errors here, so routes can refuse by throwing. The reply
 * builders at the top share one pattern: headers and body first, then prepare_payload, which
 * derives Content-Length from the body.
 */
#include "http/router.hpp"

#include "accounts/common.hpp"
#include "http/content_policy.hpp"
#include "http/cors.hpp"
#include "http/static_files.hpp"
#include "log.hpp"
#include "util/text.hpp"

namespace tessary::http {
namespace {

Response json_response(const Request& req, const Settings& s, int status,
                       const nlohmann::json& body) {
  Response res{static_cast<bhttp::status>(status), req.version()};
  res.set(bhttp::field::content_type, "application/json; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  // Invalid UTF-8 from a stored value must not abort the reply.
  res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  apply_cors(res, req[bhttp::field::origin], s);
  // Must follow the body assignment, as it computes Content-Length from it. Callers may still add
  // headers such as Retry-After afterwards.
  res.prepare_payload();
  return res;
}

Response redirect(const Request& req, const char* location) {
  Response res{bhttp::status::found, req.version()};
  res.set(bhttp::field::location, location);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// The web client's files (`client` set, the serving settings) carry its content security policy.
Response bytes_response(const Request& req, std::string body, std::string_view type,
                        const char* cache_control, const Settings* client = nullptr) {
  Response res{bhttp::status::ok, req.version()};
  // The policy is computed while body still holds the page, because its inline scripts are hashed;
  // the move further down would leave nothing to hash. Files that are not HTML pass an empty page
  // and so add no digests.
  if (client) {
    bool page = type.starts_with("text/html");
    res.set("Content-Security-Policy",
            content_security_policy(page ? std::string_view(body) : std::string_view(),
                                    client->public_url));
  }
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::cache_control, cache_control);
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  if (req.method() != bhttp::verb::head) res.body() = std::move(body);
  res.prepare_payload();
  // For HEAD the body was not moved, so its size is still known. prepare_payload saw an empty
  // body, and this replaces its length: a 1200-byte file is announced as 1200 with no bytes sent.
  if (req.method() == bhttp::verb::head) res.content_length(body.size());
  return res;
}

Response file_response(const Request& req, const Settings& s, const std::filesystem::path& file,
                       const char* cache_control, bool client = false) {
  // This can fail even for a path web_file returned, since it hands out the start page without
  // checking that it exists.
  auto body = read_file(file);
  if (!body) return error_response(req, s, bhttp::status::not_found, "文件不存在");
  return bytes_response(req, std::move(*body), content_type_of(file), cache_control,
                        client ? &s : nullptr);
}

// Returns nullopt for other methods and for paths it does not own, which lets handle go on to the
// API routes. A path it does own gets a reply even on failure, so it never reaches them.
std::optional<Response> serve_files(const Request& req, const std::vector<std::string>& seg,
                                    Services& s) {
  bool read = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
  if (!read) return std::nullopt;
  auto target = text::split_target(req.target());
  if (target.path == "/") return redirect(req, "/app/");
  // Without the trailing slash a browser would resolve the page's relative links against / instead
  // of /app/.
  if (target.path == "/app") return redirect(req, "/app/");
  if (!seg.empty() && seg[0] == "app") {
    // The leading "app" is dropped, so /app/assets/x.js is looked up as assets/x.js under the web
    // root.
    auto file = web_file(s.settings.web_root, {seg.begin() + 1, seg.end()});
    if (!file) return error_response(req, s.settings, bhttp::status::bad_request, "路径无效");
    bool hashed_asset = seg.size() > 2 && seg[1] == "assets";
    return file_response(req, s.settings, *file,
                         hashed_asset ? "public, max-age=31536000, immutable" : "no-cache",
                         /*client=*/true);
  }
  if (seg.size() == 2 && seg[0] == "avatars") {
    // Only a well-formed name ("usr_….png") is looked up.
    auto name = avatar_file("", seg[1]);
    // avatar_file serves only as a name check here, with an empty directory. The stem is the key
    // for the store: "usr_ab1.png" becomes "usr_ab1". A malformed name and a user without a
    // picture both end in the same 404.
    auto png = name ? s.avatars.get(name->stem().string()) : std::nullopt;
    if (!png) return error_response(req, s.settings, bhttp::status::not_found, "头像不存在");
    // The URL changes with each new picture (?v=), so a cached copy never goes stale.
    auto res = bytes_response(req, std::move(*png), "image/png", "public, max-age=86400");
    // bytes_response adds no CORS headers, unlike json_response, so they are added here.
    apply_cors(res, req[bhttp::field::origin], s.settings);
    return res;
  }
  if (seg.size() == 1 && seg[0] == "healthz") {
    // Load balancers take a node out while it cannot reach its database or its bus; it still
    // serves what it safely can.
    const bool database = s.accounts_db->available();
    const bool bus = s.bus->healthy();
    const bool up = database && bus;
    nlohmann::json body{{"ok", up},
                        {"service", "tessary-server"},
                        {"node", s.settings.node_id},
                        {"database", database ? "ok" : "unavailable"}};
    // The bus is reported only when one is configured, though healthy() counts towards the status
    // either way. With the database down the reply is 503 with ok false, database "unavailable"
    // and status "degraded".
    if (s.settings.bus) body["bus"] = bus ? "ok" : "unavailable";
    if (!up) body["status"] = "degraded";
    return json_response(req, s.settings, up ? 200 : 503, body);
  }
  return std::nullopt;
}

}  // namespace

Response error_response(const Request& req, const Settings& s, bhttp::status status,
                        const std::string& message) {
  return json_response(req, s, static_cast<int>(status), {{"error", message}});
}

// Parses the target itself, so it can be asked before handle runs. A malformed path gives false,
// and handle then refuses it with 400.
bool hashes_password(const Request& req) {
  if (req.method() != bhttp::verb::post) return false;
  auto segments = text::path_segments(text::split_target(req.target()).path);
  return segments && accounts::hashes_password("POST", *segments);
}

Response busy_response(const Request& req, const Settings& s) {
  auto res = error_response(req, s, bhttp::status::service_unavailable, "服务器繁忙，请稍后再试");
  res.set(bhttp::field::retry_after, "1");
  return res;
}

Response handle(const Request& req, const std::string& client_ip, Services& s) {
  // Answered before the target is parsed, so a preflight gets the same answer for whatever path it
  // names.
  if (req.method() == bhttp::verb::options) return preflight(req, s.settings);
  auto target = text::split_target(req.target());
  auto segments = text::path_segments(target.path);
  auto query = text::parse_query(target.query);
  if (!segments || !query) {
    return error_response(req, s.settings, bhttp::status::bad_request, "请求地址无效");
  }
  try {
    if (auto res = serve_files(req, *segments, s)) return *res;
    api::Request call{std::string(req.method_string()),
                      *segments,
                      *query,
                      req.body(),
                      api::bearer_token(req[bhttp::field::authorization]),
                      client_ip};
    // The first route function to return a value wins, so the order matters if two accept the same
    // call. A thrown refusal also ends the search.
    for (auto route : {accounts::auth_routes, accounts::profile_routes, accounts::key_routes,
                       accounts::invite_routes, accounts::room_routes, accounts::member_routes,
                       accounts::agent_token_routes}) {
      if (auto res = route(call, s)) return json_response(req, s.settings, res->status, res->body);
    }
    return error_response(req, s.settings, bhttp::status::not_found, "接口不存在");
  } catch (const api::Error& e) {
    // The thrown status and message go to the client unchanged, so handlers must put nothing
    // internal in them.
    auto res = json_response(req, s.settings, e.status, {{"error", e.message}});
    if (e.retry_after_s) res.set(bhttp::field::retry_after, std::to_string(*e.retry_after_s));
    return res;
  } catch (const store::DbError& e) {
    // Unavailable and retry faults fall through to a 503 that invites another try after a second.
    // Other database faults are logged in detail, while the client sees only a general 500.
    if (e.fault != store::DbFault::kUnavailable && e.fault != store::DbFault::kRetry) {
      log::error(std::string("request ") + std::string(target.path) + " failed: " + e.what());
      return error_response(req, s.settings, bhttp::status::internal_server_error,
                            "服务器内部错误，请稍后再试");
    }
    // Logged once by the store when the database is lost; another node may serve it meanwhile.
    auto res = error_response(req, s.settings, bhttp::status::service_unavailable,
                              "服务暂时不可用，请稍后再试");
    res.set(bhttp::field::retry_after, "1");
    return res;
  } catch (const std::exception& e) {
    // Only the path is logged, not the query string.
    log::error(std::string("request ") + std::string(target.path) + " failed: " + e.what());
    return error_response(req, s.settings, bhttp::status::internal_server_error,
                          "服务器内部错误，请稍后再试");
  }
}

}  // namespace tessary::http
