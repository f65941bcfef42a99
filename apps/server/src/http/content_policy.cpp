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

}  // namespace

std::string content_security_policy(std::string_view page) {
  return "default-src 'self'; script-src 'self'" + inline_script_hashes(page) +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: https:"
         "; media-src 'self' data: blob:; font-src 'self' data:"
         "; connect-src 'self' ws: wss: http: https:; worker-src 'self'"
         "; frame-src 'self' data: blob:; object-src 'none'; base-uri 'self'; form-action 'self'"
         "; frame-ancestors 'none'";
}

}  // namespace tessary::http
