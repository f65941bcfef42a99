#include "window/link_rules.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tessary {
namespace {

// The scheme of an address in lower case, or empty when it has none.
std::string scheme_of(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(static_cast<char>(std::tolower(u)));
  }
  return std::isalpha(static_cast<unsigned char>(scheme[0])) ? scheme : std::string{};
}

bool has_no_controls(std::string_view uri) {
  return std::none_of(uri.begin(), uri.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

bool is_blank(std::string_view uri) {
  return uri.empty() || uri == "about:blank" || uri == "about:srcdoc";
}

// Session and invitation tokens are base64url texts.
bool is_token(std::string_view text) {
  constexpr std::size_t kMaxToken = 512;
  return !text.empty() && text.size() <= kMaxToken &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

}  // namespace

bool is_external_link(std::string_view uri) {
  if (!has_no_controls(uri)) return false;
  std::string scheme = scheme_of(uri);
  std::string_view rest = uri.substr(std::min(uri.size(), scheme.size() + 1));
  if (scheme == "http" || scheme == "https") {
    // A web address names its host.
    return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
  }
  return scheme == "mailto" && !rest.empty();
}

bool is_app_page(std::string_view uri) {
  std::string scheme = scheme_of(uri);
  if (scheme != "tessary") return false;
  std::string_view rest = uri.substr(scheme.size());
  // "://localhost" followed by the end, a path, a query or a fragment; never a port or user.
  std::string_view host = "://localhost";
  if (!rest.starts_with(host)) return false;
  rest.remove_prefix(host.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

LinkAction navigation_action(std::string_view uri, bool link_click) {
  if (is_app_page(uri) || is_blank(uri)) return LinkAction::kFollow;
  if (is_external_link(uri)) return link_click ? LinkAction::kOpenOutside : LinkAction::kFollow;
  // Attachment frames and downloads ("下载" links with the download attribute); WebKit itself
  // keeps such documents out of the top frame.
  std::string scheme = scheme_of(uri);
  if (scheme == "data" || scheme == "blob") return LinkAction::kFollow;
  return LinkAction::kRefuse;
}

LinkAction new_window_action(std::string_view uri) {
  if (is_blank(uri)) return LinkAction::kFollow;
  if (is_external_link(uri)) return LinkAction::kOpenOutside;
  return LinkAction::kRefuse;
}

Result<std::string> app_link_route(std::string_view uri) {
  constexpr std::string_view kPrefix = "tessary://localhost/#";
  if (!has_no_controls(uri) || !uri.starts_with(kPrefix)) {
    return Failure{"not a Tessary link: only tessary://localhost/#/… links are accepted"};
  }
  std::string_view route = uri.substr(kPrefix.size());
  struct Known {
    std::string_view prefix;  // everything before the token
  };
  static constexpr std::array<Known, 3> kKnown{{
      {"/auth-success?session="},
      {"/reset-password?session="},
      {"/invite/"},
  }};
  for (const Known& known : kKnown) {
    if (route.starts_with(known.prefix) && is_token(route.substr(known.prefix.size()))) {
      return std::string(route);
    }
  }
  return Failure{
      "not a Tessary link this app opens: only sign-in, password reset and invitation "
      "links are accepted"};
}

}  // namespace tessary
