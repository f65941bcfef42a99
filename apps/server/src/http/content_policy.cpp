#include "http/content_policy.hpp"

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace tessary::http {
namespace {

// The 'sha256-…' sources of the page's inline scripts: its theme runs before
// the stylesheet paints and cannot wait for a file.
std::string inline_script_hashes(std::string_view page) {
  std::string out;
  std::size_t at = 0;
  while ((at = page.find("<script", at)) != std::string_view::npos) {
    auto open_end = page.find('>', at);
    if (open_end == std::string_view::npos) break;
    auto tag = page.substr(at, open_end - at);
    auto close = page.find("</script>", open_end);
    if (close == std::string_view::npos) break;
    if (tag.find("src=") == std::string_view::npos) {
      auto body = page.substr(open_end + 1, close - open_end - 1);
      out += " 'sha256-" + text::base64_encode(crypto::sha256(body)) + "'";
    }
    at = close;
  }
  return out;
}

// The public URL's origin and its WebSocket twin ("http://h:p ws://h:p"), each after a space;
// empty when the URL is not http(s).
std::string public_origins(std::string_view public_url) {
  auto scheme_end = public_url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  auto scheme = public_url.substr(0, scheme_end);
  auto rest = public_url.substr(scheme_end + 3);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view socket_scheme = scheme == "https" ? "wss" : scheme == "http" ? "ws" : "";
  if (host.empty() || socket_scheme.empty()) return "";
  auto origin = [&](std::string_view s) {
    return " " + std::string(s) + "://" + std::string(host);
  };
  return origin(scheme) + origin(socket_scheme);
}

}  // namespace

std::string content_security_policy(std::string_view page, std::string_view public_url) {
  return "default-src 'self'; script-src 'self'" + inline_script_hashes(page) +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: https:"
         "; media-src 'self' data: blob:; font-src 'self' data:"
         "; connect-src 'self'" +
         public_origins(public_url) +
         "; worker-src 'self'"
         "; frame-src 'self' data: blob:; object-src 'none'; base-uri 'self'; form-action 'self'"
         "; frame-ancestors 'none'";
}

}  // namespace tessary::http
