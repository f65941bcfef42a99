#include "relay/json_scan.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessary::relay {
namespace {

using Byte = unsigned char;

// The largest finite double is below 10^309: a number whose first significant
// digit stands for 10^309 or more cannot be read, one at 10^308 may or may not.
constexpr std::int64_t kFirstOverflowingPower = 309;
// Exponent digits past this bound change nothing but could overflow the sum.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

// What a lone surrogate decodes to where one is accepted.
constexpr long kReplacement = 0xFFFD;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool has_byte_below(std::uint64_t w, std::uint64_t n) { return ((w - kOnes * n) & ~w & kHighBits); }
bool has_zero_byte(std::uint64_t w) { return has_byte_below(w, 1); }

// Agent output is mostly base64 inside one long string: these eight bytes may be
// skipped together when none is a quote, a backslash, a control character or
// part of a multi-byte character.
bool plain_ascii(std::uint64_t w) {
  return !(w & kHighBits) && !has_byte_below(w, 0x20) && !has_zero_byte(w ^ (kOnes * '"')) &&
         !has_zero_byte(w ^ (kOnes * '\\'));
}

bool is_space(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

void skip_space(const Byte*& p, const Byte* end) {
  while (p != end && is_space(*p)) ++p;
}

// Length of the well-formed UTF-8 sequence that starts with a byte >= 0x80 at p;
// 0 for overlong forms, surrogates, code points past U+10FFFF and cut sequences.
std::size_t utf8_sequence(const Byte* p, const Byte* end) {
  auto avail = end - p;
  auto cont = [&](std::ptrdiff_t i, Byte lo = 0x80, Byte hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  Byte c = *p;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The four hex digits at p as a number, or -1.
long hex4(const Byte* p, const Byte* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    Byte c = p[i];
    int d = is_digit(c)              ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads the string whose opening quote is at p and returns the position after its
// closing quote, or nullptr when it is not valid. Appends the decoded text to
// *out when out is given.
const Byte* scan_string(const Byte* p, const Byte* end, std::string* out, JsonGrammar grammar) {
  ++p;
  const Byte* run = p;  // start of the bytes not yet copied to *out
  auto flush = [&] {
    if (out) out->append(reinterpret_cast<const char*>(run), p - run);
  };
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (!plain_ascii(w)) break;
      p += 8;
    }
    if (p == end) return nullptr;
    Byte c = *p;
    if (c == '"') {
      flush();
      return p + 1;
    }
    if (c < 0x20) return nullptr;
    if (c >= 0x80) {
      auto n = utf8_sequence(p, end);
      if (n == 0) return nullptr;
      p += n;
      continue;
    }
    if (c != '\\') {
      ++p;
      continue;
    }
    flush();
    if (end - p < 2) return nullptr;
    Byte e = p[1];
    p += 2;
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = static_cast<char>(e);
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        long cp = hex4(p, end);
        if (cp < 0) return nullptr;
        p += 4;
        const bool lenient = grammar == JsonGrammar::browser;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only with the low one right after it.
          long low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2, end) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (lenient) {
            cp = kReplacement;
          } else {
            return nullptr;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (!lenient) return nullptr;
          cp = kReplacement;
        }
        if (out) append_utf8(*out, static_cast<std::uint32_t>(cp));
        break;
      }
      default:
        return nullptr;
    }
    if (plain && out) out->push_back(plain);
    run = p;
  }
}

// Reads the number at p and returns the position after it, or nullptr when it is
// not valid. Like the JSON library the server has always parsed agent messages
// with, a number too large for a double is refused rather than read as infinity.
const Byte* scan_number(const Byte* p, const Byte* end, JsonGrammar grammar) {
  const Byte* start = p;
  if (*p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  bool nonzero = false;
  std::int64_t lead = 0;  // power of ten of the first significant digit, before the exponent
  if (*p == '0') {
    ++p;
  } else {
    const Byte* digits = p;
    while (p != end && is_digit(*p)) ++p;
    nonzero = true;
    lead = (p - digits) - 1;
  }
  if (p != end && *p == '.') {
    const Byte* digits = ++p;
    for (; p != end && is_digit(*p); ++p) {
      if (!nonzero && *p != '0') {
        nonzero = true;
        lead = -(p - digits) - 1;
      }
    }
    if (p == digits) return nullptr;
  }
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const Byte* digits = p;
    for (; p != end && is_digit(*p); ++p) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (*p - '0');
    }
    if (p == digits) return nullptr;
    if (negative) exponent = -exponent;
  }
  if (nonzero && grammar == JsonGrammar::strict) {
    std::int64_t power = lead + exponent;
    if (power >= kFirstOverflowingPower) return nullptr;
    if (power == kFirstOverflowingPower - 1) {
      double value;
      auto read = std::from_chars(reinterpret_cast<const char*>(start),
                                  reinterpret_cast<const char*>(p), value);
      if (read.ec != std::errc()) return nullptr;
    }
  }
  return p;
}

const Byte* scan_literal(const Byte* p, const Byte* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

}  // namespace

JsonText scan_json(std::string_view text, const JsonMemberSink& on_member, JsonGrammar grammar) {
  auto p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
  if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
  skip_space(p, end);
  if (p == end) return JsonText::invalid;
  const bool top_is_object = *p == '{';

  // What each open bracket must close with: true for "}", false for "]". A bit per
  // level keeps deep nesting cheap.
  std::vector<bool> open;
  std::string key;  // the current top-level member's key, decoded
  const Byte* value_start = nullptr;

  // Reads `"key" :` and the white space after it, leaving p at the value.
  auto read_key = [&] {
    if (p == end || *p != '"') return false;
    const bool top = open.size() == 1;
    if (top) key.clear();
    p = scan_string(p, end, top ? &key : nullptr, grammar);
    if (!p) return false;
    skip_space(p, end);
    if (p == end || *p != ':') return false;
    ++p;
    skip_space(p, end);
    if (top) value_start = p;
    return true;
  };

  for (;;) {
    // A value starts at p.
    if (p == end) return JsonText::invalid;
    switch (*p) {
      case '{':
        open.push_back(true);
        ++p;
        skip_space(p, end);
        if (p != end && *p == '}') {
          open.pop_back();
          ++p;
          break;
        }
        if (!read_key()) return JsonText::invalid;
        continue;
      case '[':
        open.push_back(false);
        ++p;
        skip_space(p, end);
        if (p != end && *p == ']') {
          open.pop_back();
          ++p;
          break;
        }
        continue;
      case '"':
        p = scan_string(p, end, nullptr, grammar);
        break;
      case 't':
        p = scan_literal(p, end, "true");
        break;
      case 'f':
        p = scan_literal(p, end, "false");
        break;
      case 'n':
        p = scan_literal(p, end, "null");
        break;
      default:
        p = (*p == '-' || is_digit(*p)) ? scan_number(p, end, grammar) : nullptr;
        break;
    }
    if (!p) return JsonText::invalid;

    // A value ended at p: close every container it completes, up to the next value.
    for (;;) {
      if (open.size() == 1 && open.front()) {
        on_member(key, std::string_view(reinterpret_cast<const char*>(value_start),
                                        static_cast<std::size_t>(p - value_start)));
      }
      skip_space(p, end);
      if (open.empty()) {
        if (p != end) return JsonText::invalid;
        return top_is_object ? JsonText::object : JsonText::other;
      }
      if (p == end) return JsonText::invalid;
      const bool in_object = open.back();
      if (*p == (in_object ? '}' : ']')) {
        open.pop_back();
        ++p;
        continue;
      }
      if (*p != ',') return JsonText::invalid;
      ++p;
      skip_space(p, end);
      if (in_object && !read_key()) return JsonText::invalid;
      break;
    }
  }
}

std::optional<std::string> json_string(std::string_view value, JsonGrammar grammar) {
  auto p = reinterpret_cast<const Byte*>(value.data());
  const Byte* end = p + value.size();
  if (p == end || *p != '"') return std::nullopt;
  std::string out;
  if (scan_string(p, end, &out, grammar) != end) return std::nullopt;
  return out;
}

}  // namespace tessary::relay
