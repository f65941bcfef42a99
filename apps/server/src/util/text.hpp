#pragma once
// Small text helpers for the wire: percent-encoding, queries, base64 forms, UTF-8 counting.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::text {

// Decodes %XX escapes; `plus_is_space` for form-encoded queries. Fails on a broken escape.
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space);

// Parses "a=1&b=2" (form-encoded). Later duplicates are ignored. Fails on a broken escape.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query);

// Splits a request target into its path and query parts.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

// Splits a path into its "/"-separated segments, percent-decoding each one.
std::optional<std::vector<std::string>> path_segments(std::string_view path);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding only; fails on anything else.
std::optional<std::string> base64_decode(std::string_view b64);
// URL-safe alphabet without padding (padding tolerated); fails on anything else.
std::optional<std::string> base64url_decode(std::string_view b64);
std::string base64url_encode(std::string_view bytes);
std::string hex(std::string_view bytes);

// Code points of valid UTF-8; nullopt for invalid UTF-8.
std::optional<std::size_t> utf8_length(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string trim(std::string_view s);

}  // namespace tessary::text
