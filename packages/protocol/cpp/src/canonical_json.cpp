/*
 * Writes a JSON value as text in one fixed form: no whitespace, object members ordered by UTF-16
 * code units, and numbers in the shortest ECMAScript layout. write_value switches on the type and
 * is called again for array elements and object members, while write_string and number_to_string
 * handle the leaves. The writers append to one shared output string, and the first Error ends the
 * walk and travels straight up to canonical_json, which drops the partial text.
 */
#include "tessary/protocol/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::protocol {
namespace {

using nlohmann::json;

constexpr char kHexDigits[] = "0123456789abcdef";

void append_unit_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(unit >> shift) & 0xf]);
}

// Decodes one sequence at `pos` of a UTF-8 string that may also hold lone surrogates in their
// three-byte form (what parse_json keeps for them). Returns the code point and its length.
std::optional<std::pair<std::uint32_t, std::size_t>> decode_at(std::string_view s,
                                                               std::size_t pos) {
  // The caller must ensure pos < s.size().
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return std::pair{std::uint32_t{b0}, std::size_t{1}};
  std::size_t len;
  std::uint32_t min;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms, and those
  // above 0xf4 because they would exceed U+10FFFF.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < len) return std::nullopt;
  // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
  // For e2 82 ac the value grows from 0x2 to 0x82 to 0x20ac.
  std::uint32_t cp = b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b & 0x3f);
  }
  // The minimum rejects overlong forms such as e0 80 80, which decodes to 0. Surrogates are let
  // through on purpose for the callers to handle.
  if (cp < min || cp > 0x10ffff) return std::nullopt;
  return std::pair{cp, len};
}

bool is_high_surrogate(std::uint32_t cp) { return cp >= 0xd800 && cp <= 0xdbff; }
bool is_low_surrogate(std::uint32_t cp) { return cp >= 0xdc00 && cp <= 0xdfff; }

// Writes the four-byte form only, so cp must lie in 0x10000..0x10ffff. Joined surrogate pairs fall
// in that range.
void append_utf8(std::string& out, std::uint32_t cp) {
  out.push_back(static_cast<char>(0xf0 | cp >> 18));
  out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
  out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
}

std::optional<Error> write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    // Byte 0x7f counts as plain here and is copied unescaped.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the run of plain ASCII in one go.
      std::size_t end = pos + 1;
      while (end < s.size()) {
        const auto d = static_cast<unsigned char>(s[end]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++end;
      }
      out.append(s.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // Each continue in this switch goes on with the while loop, skipping the code below it.
    switch (c) {
      case '"':
        out += "\\\"";
        ++pos;
        continue;
      case '\\':
        out += "\\\\";
        ++pos;
        continue;
      case '\b':
        out += "\\b";
        ++pos;
        continue;
      case '\t':
        out += "\\t";
        ++pos;
        continue;
      case '\n':
        out += "\\n";
        ++pos;
        continue;
      case '\f':
        out += "\\f";
        ++pos;
        continue;
      case '\r':
        out += "\\r";
        ++pos;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      append_unit_escape(out, c);
      ++pos;
      continue;
    }
    // Only bytes of 0x80 and above get this far.
    const auto seq = decode_at(s, pos);
    if (!seq) return Error{"invalid UTF-8 in string"};
    const auto [cp, len] = *seq;
    if (is_high_surrogate(cp)) {
      // Two surrogate halves in a row form one character, as they would in a UTF-16 string.
      if (pos + len < s.size()) {
        const auto next = decode_at(s, pos + len);
        if (next && is_low_surrogate(next->first)) {
          // With halves d83d and de00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. Joining
          // them gives the same output as a string that held the character in its four-byte form.
          append_utf8(out, 0x10000 + ((cp - 0xd800) << 10) + (next->first - 0xdc00));
          pos += len + next->second;
          continue;
        }
      }
      // A lone half has no valid UTF-8 form, so it is written as an escape. If invalid bytes
      // follow, the next round of the loop reports them.
      append_unit_escape(out, cp);
    } else if (is_low_surrogate(cp)) {
      append_unit_escape(out, cp);
    } else {
      out.append(s.substr(pos, len));
    }
    pos += len;
  }
  out.push_back('"');
  return std::nullopt;
}

// Keys as UTF-16 code units, for ordering members the way the client's string comparison does.
std::u16string utf16_units(std::string_view s) {
  std::u16string units;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto seq = decode_at(s, pos);
    if (!seq) {
      // Invalid keys fail when written; any order will do until then.
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[pos])));
      ++pos;
      continue;
    }
    const auto [cp, len] = *seq;
    if (cp >= 0x10000) {
      // Splits the character into a surrogate pair: U+1F600 leaves 0xf600, whose upper bits give
      // d83d and lower ten bits de00.
      units.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    pos += len;
  }
  return units;
}

// Byte order of UTF-8 equals code unit order unless a key holds a character above U+FFFF
// (lead byte 0xf0 or more), which UTF-16 sorts before U+E000..U+FFFF.
bool needs_utf16_sort(const json& object) {
  for (const auto& [key, value] : object.items()) {
    if (std::any_of(key.begin(), key.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0xf0; })) {
      return true;
    }
  }
  return false;
}

// Declared ahead because objects and their members call back into it.
std::optional<Error> write_value(std::string& out, const json& value);

// The caller shares one flag across its loop, so a comma goes before each member but the first.
std::optional<Error> write_member(std::string& out, bool& first, const std::string& key,
                                  const json& value) {
  if (!first) out.push_back(',');
  first = false;
  if (auto err = write_string(out, key)) return err;
  out.push_back(':');
  return write_value(out, value);
}

std::optional<Error> write_object(std::string& out, const json& value) {
  out.push_back('{');
  bool first = true;
  if (!needs_utf16_sort(value)) {
    // nlohmann keeps members in a std::map ordered by bytes, which is already the right order.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (auto err = write_member(out, first, it.key(), it.value())) return err;
    }
  } else {
    // Holds iterators next to the sort keys, so values are not copied and the original key is what
    // gets written.
    std::vector<std::pair<std::u16string, json::const_iterator>> members;
    for (auto it = value.begin(); it != value.end(); ++it) {
      members.emplace_back(utf16_units(it.key()), it);
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [units, it] : members) {
      if (auto err = write_member(out, first, it.key(), it.value())) return err;
    }
  }
  out.push_back('}');
  return std::nullopt;
}

std::optional<Error> write_number(std::string& out, double d) {
  // number_to_string needs a finite value: the text for infinity or NaN has no exponent part to
  // split off.
  if (!std::isfinite(d)) return Error{"non-finite number"};
  out += number_to_string(d);
  return std::nullopt;
}

std::optional<Error> write_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return std::nullopt;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return std::nullopt;
    case json::value_t::number_integer:
      // All number types go through double, so 1 and 1.0 both give "1". Integers beyond 2^53 are
      // rounded to the nearest double first.
      return write_number(out, static_cast<double>(value.get<std::int64_t>()));
    case json::value_t::number_unsigned:
      return write_number(out, static_cast<double>(value.get<std::uint64_t>()));
    case json::value_t::number_float:
      return write_number(out, value.get<double>());
    case json::value_t::string:
      return write_string(out, value.get_ref<const std::string&>());
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (auto err = write_value(out, element)) return err;
      }
      out.push_back(']');
      return std::nullopt;
    }
    case json::value_t::object:
      return write_object(out, value);
    case json::value_t::binary:
      return Error{"unsupported value type: binary"};
    case json::value_t::discarded:
      return Error{"unsupported value type: discarded"};
  }
  return Error{"unsupported value type: unknown"};
}

}  // namespace

std::string number_to_string(double value) {
  if (value == 0) return "0";  // both zeros
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits in the form d[.ddd]e±x; the ECMAScript layout is built from them.
  char buf[40];
  // The longest result has 17 digits, a point and an exponent such as e-308, 23 characters in all,
  // so the buffer is large enough.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // Collects the digits without the point: 123.45 arrives as 1.2345e+02 and leaves "12345" with
  // exponent 2.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus, and would leave the exponent at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // value = 0.d1...dk x 10^n
  // Integers up to 21 digits are written in full: 1e20 has k = 1 and n = 21, so 20 zeros follow
  // the 1.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: "12345" with n = 3 gives 123.45.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions get -n zeros after the point: 0.000001 has n = -5 and so five zeros before
    // the 1.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Exponent form for the rest: 1e21 gives "1e+21" and 1.5e-7 gives "1.5e-7". The exponent is
    // printed afresh because to_chars pads it to two digits.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

Expected<std::string> canonical_json(const json& value) {
  std::string out;
  if (auto err = write_value(out, value)) return std::move(*err);
  return out;
}

}  // namespace tessary::protocol
