/*
 * Builds a complete mail from plain strings and reads mailbox strings into a name and an address.
 * compose() runs the whole path: it writes the headers, then the same body twice, once as given
 * and once rewritten by html_body(), each through base64_lines(). The subject, and a sender name
 * outside printable ASCII, pass through encode_header_text(). The functions share no state, so
 * threads can call them at the same time.
 */
#include "mail/mime.hpp"

#include <ctime>

#include "util/text.hpp"

namespace tessary::mail {
namespace {

// Bytes of UTF-8 per encoded word: base64 makes 52 characters of them, 64 with the markers, so
// even the first word, after "Subject: ", keeps its line within 76 characters.
constexpr std::size_t kWordBytes = 39;
constexpr std::size_t kBase64LineChars = 76;

// Tab, CR, LF and DEL count as unprintable, so encode_header_text() encodes a text that holds one;
// an empty text passes.
bool printable_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// 76 characters carry 57 bytes, so 58 bytes give 80 characters: a line of 76 and one of 4. The
// last line ends in CRLF too, which puts the boundary that follows at the start of a line.
std::string base64_lines(std::string_view bytes) {
  std::string encoded = text::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += kBase64LineChars) {
    out += encoded.substr(i, kBase64LineChars);
    out += "\r\n";
  }
  return out;
}

// Escapes in one pass over the input, so the '&' of an inserted entity is not escaped again. The
// double quote matters because html_body() puts the result inside a quoted href.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string html_body(const std::string& subject, const std::string& body, const std::string& link,
                      const std::string& app_link) {
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     html_escape(subject) + "</title></head>\n<body>\n";
  std::string_view rest = body;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // When no line break is left the rest becomes empty, which ends the loop. "a\n\nb" gives "a",
    // an empty line and "b"; the empty one makes no paragraph.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    if ((!link.empty() && line == link) || (!app_link.empty() && line == app_link)) {
      html += "<p><a href=\"" + html_escape(line) + "\">" + html_escape(line) + "</a></p>\n";
    } else {
      html += "<p>" + html_escape(line) + "</p>\n";
    }
  }
  return html + "</body></html>\n";
}

// The broken-down time is UTC, which is why the offset can be a fixed +0000: 0 gives "Thu, 01 Jan
// 1970 00:00:00 +0000".
std::string rfc5322_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return out;
}

std::string mailbox_header(const Mailbox& box) {
  if (box.name.empty()) return "<" + box.address + ">";
  std::string name;
  if (!printable_ascii(box.name)) {
    name = encode_header_text(box.name);
  } else if (box.name.find_first_of("\"\\()<>[]:;@,.") == std::string::npos) {
    name = box.name;
  } else {
    // The characters looked for above have a meaning of their own in an address header, so such a
    // name goes out as a quoted string: Support, EU becomes "Support, EU".
    name = "\"";
    for (char c : box.name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += '"';
  }
  return name + " <" + box.address + ">";
}

}  // namespace

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  if (has_line_break(text)) return std::nullopt;
  Mailbox box;
  std::string trimmed = text::trim(text);
  std::string_view s = trimmed;
  if (auto open = s.rfind('<'); open != std::string_view::npos) {
    if (s.back() != '>') return std::nullopt;
    // The last character is '>', so '<' stands before it and the length cannot wrap below zero:
    // "<a@b>" has open 0 and size 5, which leaves the 3 characters a@b.
    box.address = std::string(s.substr(open + 1, s.size() - open - 2));
    std::string name = text::trim(s.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    box.name = name;
  } else {
    box.address = trimmed;
  }
  auto at = box.address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == box.address.size() ||
      box.address.find_first_of(" <>,;\"\\") != std::string::npos ||
      !printable_ascii(box.address) || box.name.find_first_of("<>") != std::string::npos) {
    return std::nullopt;
  }
  return box;
}

std::string encode_header_text(std::string_view text) {
  if (printable_ascii(text)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + kWordBytes);
    // Back up to the start of a character: a word must hold whole characters.
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    // The space after the line break makes the next word a continuation of the same header. Mail
    // readers drop white space between two encoded words, so the text joins up without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + text::base64_encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

Composed compose(const Mailbox& from, const std::string& to, const std::string& subject,
                 const std::string& body, const std::string& link, const std::string& app_link,
                 std::int64_t unix_seconds, const std::string& unique) {
  std::string domain = from.address.substr(from.address.find('@') + 1);
  Composed mail;
  mail.message_id = unique + "@" + domain;
  // '_' is no base64 character, so no line of either encoded part can look like this boundary.
  std::string boundary = "=_" + unique;
  // A subject or address with a line break would add headers of its own.
  std::string safe_subject = subject;
  for (char& c : safe_subject) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string& m = mail.text;
  m += "Date: " + rfc5322_date(unix_seconds) + "\r\n";
  m += "From: " + mailbox_header(from) + "\r\n";
  m += "To: <" + to + ">\r\n";
  m += "Subject: " + encode_header_text(safe_subject) + "\r\n";
  m += "Message-ID: <" + mail.message_id + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
  m += "\r\n";
  // Alternatives go from plainest to richest: a reader shows the last one it understands, so the
  // HTML part must come second.
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  m += base64_lines(body);
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  m += base64_lines(html_body(safe_subject, body, link, app_link));
  m += "--" + boundary + "--\r\n";
  return mail;
}

}  // namespace tessary::mail
