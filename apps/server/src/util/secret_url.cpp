#include "util/secret_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tessary::secret_url {
namespace {

constexpr std::string_view kMask = "***";
// Query parameters that hold a password (libpq's names).
constexpr std::array<std::string_view, 2> kSecretParams = {"password", "sslpassword"};

// A span of bytes in the text given to masked().
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where "scheme://" ends in `s`, or npos.
std::size_t after_scheme(std::string_view s) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  for (char c : s.substr(0, sep)) {
    if (!scheme_char(c)) return std::string_view::npos;
  }
  return sep + 3;
}

// The URLs of a list. A comma splits only where another "scheme://" follows, so a
// comma inside a password, or libpq's host1,host2, stays inside its URL.
std::vector<Span> items_of(std::string_view urls) {
  std::vector<Span> out{{0, urls.size()}};
  for (auto comma = urls.find(','); comma != std::string_view::npos;
       comma = urls.find(',', comma + 1)) {
    if (after_scheme(urls.substr(comma + 1)) == std::string_view::npos) continue;
    out.back().end = comma;
    out.push_back({comma + 1, urls.size()});
  }
  return out;
}

// What the URL parser finds in one URL's user part, when it takes the URL as one
// where exactly the '@' it names ends that part.
struct UserPart {
  bool present = false;
  bool has_password = false;
  std::string decoded_password;
};

std::optional<UserPart> parsed_user(std::string_view url, std::size_t ats) {
  std::unique_ptr<CURLU, UrlCloser> u(curl_url());
  if (!u) return std::nullopt;
  std::string copy(url);
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UserPart part;
  char* value = nullptr;
  if (curl_url_get(u.get(), CURLUPART_USER, &value, 0) == CURLUE_OK) {
    part.present = true;
    curl_free(value);
  }
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &value, CURLU_URLDECODE) == CURLUE_OK) {
    part.has_password = true;
    part.decoded_password = value;
    curl_free(value);
  }
  // Any other '@' sits where the parser saw a path or a query: the password held a
  // character that ended the user part early, so this reading is not the one meant.
  if (ats != (part.present ? 1u : 0u)) return std::nullopt;
  return part;
}

// password=… values in the query of `url`, which starts at `offset` in the whole text.
void add_query_secrets(std::string_view url, std::size_t from, std::size_t offset,
                       std::vector<Span>& out) {
  auto q = url.find('?', from);
  if (q == std::string_view::npos) return;
  auto end = std::min(url.find('#', q), url.size());
  for (auto at = q + 1; at < end;) {
    auto amp = std::min(url.find('&', at), end);
    auto pair = url.substr(at, amp - at);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos &&
        std::find(kSecretParams.begin(), kSecretParams.end(), pair.substr(0, eq)) !=
            kSecretParams.end() &&
        eq + 1 < pair.size()) {
      out.push_back({offset + at + eq + 1, offset + amp});
    }
    at = amp + 1;
  }
}

struct Secrets {
  std::vector<Span> spans;           // sorted, not overlapping
  std::vector<std::string> decoded;  // passwords as the server receives them
};

Secrets find_secrets(std::string_view urls) {
  Secrets s;
  for (auto item : items_of(urls)) {
    auto url = urls.substr(item.begin, item.end - item.begin);
    auto start = after_scheme(url);
    if (start == std::string_view::npos) start = 0;
    auto last_at = url.rfind('@');
    bool has_at = last_at != std::string_view::npos && last_at >= start;
    auto ats = static_cast<std::size_t>(std::count(url.begin() + start, url.end(), '@'));
    auto user = parsed_user(url, ats);
    std::size_t rest = start;
    if (has_at) {
      rest = last_at + 1;
      Span hidden{item.begin + start, item.begin + last_at};
      if (user && user->has_password) {
        // The user name stays: it helps whoever reads the log, and says nothing secret.
        hidden.begin += url.substr(start, last_at - start).find(':') + 1;
        if (!user->decoded_password.empty()) s.decoded.push_back(user->decoded_password);
      }
      // With no password a user part may itself be the secret (nats://TOKEN@host), and an
      // unparsed URL leaves no way to tell where its password ends.
      s.spans.push_back(hidden);
    }
    add_query_secrets(url, rest, item.begin, s.spans);
  }
  return s;
}

bool overlaps(Span a, Span b) { return a.begin < b.end && b.begin < a.end; }

// Every occurrence of `needle` in `hay` replaced by the mask.
void mask_all(std::string& hay, std::string_view needle) {
  if (needle.empty()) return;
  for (auto at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + kMask.size())) {
    hay.replace(at, needle.size(), kMask);
  }
}

}  // namespace

std::string masked(std::string_view urls) {
  auto secrets = find_secrets(urls);
  std::string out;
  std::size_t at = 0;
  for (auto span : secrets.spans) {
    out.append(urls.substr(at, span.begin - at));
    out.append(kMask);
    at = span.end;
  }
  out.append(urls.substr(at));
  return out;
}

std::string masked_in(std::string_view message, std::string_view urls) {
  auto secrets = find_secrets(urls);
  auto secret_at = [&](std::string_view piece) {
    for (auto at = urls.find(piece); at != std::string_view::npos; at = urls.find(piece, at + 1)) {
      for (auto span : secrets.spans) {
        if (overlaps({at, at + piece.size()}, span)) return true;
      }
    }
    return false;
  };
  std::string out;
  std::size_t at = 0;
  for (auto open = message.find('"'); open != std::string_view::npos;
       open = message.find('"', at)) {
    auto close = message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    auto piece = message.substr(open + 1, close - open - 1);
    out.append(message.substr(at, open + 1 - at));
    out.append(!piece.empty() && secret_at(piece) ? kMask : piece);
    out += '"';
    at = close + 1;
  }
  out.append(message.substr(at));
  for (auto span : secrets.spans) mask_all(out, urls.substr(span.begin, span.end - span.begin));
  for (const auto& password : secrets.decoded) mask_all(out, password);
  return out;
}

}  // namespace tessary::secret_url
