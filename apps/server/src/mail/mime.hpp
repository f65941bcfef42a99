#pragma once
// A mail as sent: RFC 5322 headers and a MIME body of a text and an HTML part, lines ending in
// CRLF. Subjects and names outside ASCII are RFC 2047 encoded words; parts are base64, so any
// UTF-8 and any line length travel through every relay.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::mail {

// "Name <local@domain>" or a bare address, as --mail-from takes it.
struct Mailbox {
  std::string name;  // may be empty
  std::string address;
};
// Nullopt for anything that is not one plain mailbox (line breaks, several addresses, no '@').
std::optional<Mailbox> parse_mailbox(std::string_view text);

struct Composed {
  std::string message_id;  // without the angle brackets
  std::string text;        // the whole mail
};

// `body` is plain text; lines that are exactly `link` or `app_link` become anchors in the HTML
// part. `unix_seconds` is the Date; `unique` (random, at least 16 characters) makes the
// Message-ID and the part boundary.
Composed compose(const Mailbox& from, const std::string& to, const std::string& subject,
                 const std::string& body, const std::string& link, const std::string& app_link,
                 std::int64_t unix_seconds, const std::string& unique);

// RFC 2047 encoded words (UTF-8, base64) for a header value outside printable ASCII, folded so
// that no word passes 75 characters; printable ASCII is returned as it is.
std::string encode_header_text(std::string_view text);

}  // namespace tessary::mail
