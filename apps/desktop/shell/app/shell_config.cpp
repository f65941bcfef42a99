/*
 * Builds the ShellConfig from the embedded client, the environment and build-time constants.
 * assemble_config() unpacks the start page, works out the start address and data directory, and
 * derives the content policy from the page's inline scripts and the service address. Each step
 * that can fail hands back its Failure at once, so a caller gets a complete record or an error
 * text.
 */
#include "app/shell_config.h"

#include <cstdlib>
#include <string_view>

#include "window/content_policy.h"

namespace tessary {
namespace {

constexpr std::string_view kStartPage = "tessary://localhost/";

// An empty variable counts as unset, so callers fall through to their next choice. The pointer
// belongs to the environment and is not to be freed.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Percent-encodes a query value: everything but unreserved characters.
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes above 127 shift to an index from 0 to 15: the byte 0xC3 becomes "%C3",
  // where a signed char could give a negative index.
  for (unsigned char c : text) {
    // ':' and '/' pass unchanged as well, since a query may carry them literally; '&', '=', '#'
    // and '%' are encoded, so a value cannot end early or start another parameter.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '/';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> start_page_url(std::string_view service_url) {
  std::string_view relay_scheme;
  std::string_view rest;
  if (service_url.starts_with("http://")) {
    relay_scheme = "ws://";
    rest = service_url.substr(7);
  } else if (service_url.starts_with("https://")) {
    relay_scheme = "wss://";
    rest = service_url.substr(8);
  } else {
    return Failure{"TESSARY_SERVICE_URL must be an http:// or https:// origin, not \"" +
                   std::string(service_url) + "\""};
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return Failure{"TESSARY_SERVICE_URL must be an origin (scheme, host and port only), not \"" +
                   std::string(service_url) + "\""};
  }
  std::string auth =
      std::string(service_url.substr(0, service_url.find("://") + 3)) + std::string(rest);
  std::string relay = std::string(relay_scheme) + std::string(rest) + "/ws";
  return std::string(kStartPage) + "?relay=" + encode_query_value(relay) +
         "&auth=" + encode_query_value(auth);
}

std::string service_url() {
  // The build fixes the service; the environment may point an installed build at another one
  // (a self-hosted service, or a test server on a free port) without rebuilding it.
  const char* configured = non_empty_env("TESSARY_SERVICE_URL");
  return configured != nullptr ? configured : TESSARY_SERVICE_URL;
}

Result<std::filesystem::path> resolve_data_dir() {
  // WebKit needs an absolute directory.
  if (const char* dir = non_empty_env("TESSARY_DATA_DIR")) return std::filesystem::absolute(dir);
  // Only TESSARY_DATA_DIR is made absolute; the values of XDG_DATA_HOME and HOME are used as they
  // stand.
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) {
    return std::filesystem::path(xdg) / "tessary";
  }
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / ".local" / "share" / "tessary";
  }
  return Failure{"cannot find a data directory: set HOME, XDG_DATA_HOME or TESSARY_DATA_DIR"};
}

Result<ShellConfig> assemble_config(std::span<const EmbeddedResource> resources,
                                    bool loopback_test_server) {
  const EmbeddedResource* start_page = find_resource(resources, kStartPagePath);
  if (start_page == nullptr) {
    return Failure{"the embedded client has no start page " + std::string(kStartPagePath)};
  }
  // The policy hashes the inline scripts of this text, so the page must be unpacked before the
  // policy can be built.
  Result<std::string> start_html = decompress_resource(*start_page);
  if (!start_html) return Failure{start_html.error()};
  std::vector<std::string> bridge_pages{"tessary://*/*"};
#ifdef TESSARY_DEV_SERVER_URL
  // A development build starts on its own server, so that address must join the pages given the
  // bridge. The embedded start page is still required, as the policy is built from it.
  Result<std::string> start_url = std::string(TESSARY_DEV_SERVER_URL);
  bridge_pages.push_back(std::string(TESSARY_DEV_SERVER_URL) + "*");
#else
  Result<std::string> start_url = start_page_url(service_url());
#endif
  if (!start_url) return Failure{start_url.error()};
  Result<std::filesystem::path> data_dir = resolve_data_dir();
  if (!data_dir) return Failure{data_dir.error()};
  std::string content_policy = content_security_policy(
      {inline_script_hashes(start_html.value()), service_url(), loopback_test_server});
  const char* mock = non_empty_env("TESSARY_MOCK_CAPTURE_DEVICES");
  // Members are filled by position, so this order must follow the struct's declaration. data_dir
  // is read twice and therefore not moved from.
  return ShellConfig{
      WindowSettings{"main", kProductName, 1200, 800, true},
      std::move(start_url).value(),
      std::move(bridge_pages),
      data_dir.value(),
      data_dir.value() / "cache",
      resources,
      std::move(content_policy),
      mock != nullptr && std::string_view(mock) == "1",
  };
}

}  // namespace tessary
