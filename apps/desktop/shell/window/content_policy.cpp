/*
 * Builds the Content-Security-Policy text for the shell's pages. Inline scripts are allowed by
 * hash alone: one function computes the hashes from the HTML, and the caller passes them with the
 * service URL to the other, which assembles the directives. The HTML served must be the very text
 * that was hashed.
 */
#include "window/content_policy.h"

#include <glib.h>

#include <cctype>

namespace tessary {
namespace {

// Changes byte for byte, so offsets found in the result also fit the original text.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string sha256_source(std::string_view text) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  return source;
}

// The ws or wss origin beside an http or https one.
std::string socket_origin(std::string_view http_origin) {
  // 8 and 7 are the lengths of the two prefixes; another scheme gives an empty string, which adds
  // no source.
  if (http_origin.starts_with("https://")) return "wss://" + std::string(http_origin.substr(8));
  if (http_origin.starts_with("http://")) return "ws://" + std::string(http_origin.substr(7));
  return {};
}

}  // namespace

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  const std::string text = lower(html);
  std::size_t at = 0;
  while ((at = text.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = text.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string_view tag(text.data() + at, tag_end - at);
    std::size_t close = text.find("</script", tag_end);
    if (close == std::string::npos) break;
    // Scripts with a source are covered by 'self'; only inline bodies need a hash.
    if (tag.find(" src=") == std::string_view::npos) {
      // Hashes the original text, not the lowered copy, since browsers hash the exact body, white
      // space included. For "<script>a()</script>" tag_end is 7 and close is 11, so 3 bytes from
      // offset 8 are taken: "a()".
      hashes.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
    }
    at = close;
  }
  return hashes;
}

std::string content_security_policy(const ContentPolicyInputs& inputs) {
  // Trailing slashes go first, so that the service source and the socket origin derived from it
  // both end without one.
  std::string service = inputs.service_url;
  while (service.ends_with('/')) service.pop_back();
  std::string connect = "'self' " + service + " " + socket_origin(service);
  std::string frames = "data:";
  if (inputs.loopback_test_server) {
    // The self-test's server listens on a free port, on plain http; a port wildcard did not
    // let its frame load.
    connect += " http: ws:";
    frames += " http:";
  }
  std::string scripts = "'self'";
  for (const std::string& hash : inputs.script_hashes) scripts += " " + hash;
  // The service is a source for images and connections but not for scripts.
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: " + service +
         "; media-src 'self' data: blob:; font-src 'self' data:; connect-src " + connect +
         "; worker-src 'self'; frame-src " + frames +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace tessary
