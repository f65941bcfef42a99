/*
 * Turns JSON text into an nlohmann value with a recursive-descent parser that reports failures by
 * byte offset. parse_json builds one Parser per text; parse_value picks a routine from the next
 * byte, and objects and arrays call back into it with a depth count. The routines share the cursor
 * pos_ and the message error_: one that returns false has already set error_, and parse turns that
 * into the returned Error. Strings are checked as UTF-8 and decoded on the way; numbers keep an
 * integer type where possible.
 */
#include "tessary/protocol/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tessary::protocol {
namespace {

using nlohmann::json;

// Good for a single parse, since pos_ is not reset. The text is viewed, not copied, so it must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Expected<json> parse() {
    skip_space();
    json value;
    if (!parse_value(value, 0)) return Error{error_};
    skip_space();
    // Only whitespace may follow the value: "[1] 2" is refused at offset 4.
    if (pos_ != text_.size()) return fail_at("unexpected text after the value");
    return value;
  }

 private:
  Error fail_at(const char* what) {
    return Error{std::string("malformed JSON at offset ") + std::to_string(pos_) + ": " + what};
  }
  // The offset in the message is wherever pos_ stands at the call, so moving pos_ earlier or later
  // changes the reported position.
  bool fail(const char* what) {
    error_ = fail_at(what).message;
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check; callers test at_end first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off "nul" compares unequal instead of reading
    // too far.
    if (text_.substr(pos_, word.size()) != word) return fail("unknown literal");
    pos_ += word.size();
    return true;
  }

  // Expects leading whitespace to be skipped already. depth is the number of containers open
  // around this value, so only '{' and '[' raise it.
  bool parse_value(json& out, int depth) {
    if (at_end()) return fail("unexpected end of input");
    switch (peek()) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        // Bytes that start no value, such as '+' or the ']' in "[1,]", also come here and are
        // refused as unexpected characters.
        return parse_number(out);
    }
  }

  bool parse_object(json& out, int depth) {
    // Bounds the recursion, and so the stack used by hostile nesting. depth includes this object,
    // so kMaxJsonDepth levels pass and one more fails.
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    ++pos_;
    out = json::object();
    skip_space();
    // The empty object is settled before the loop, so inside it a name is required after each
    // comma and {"a":1,} fails.
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (at_end() || peek() != '"') return fail("expected a member name");
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (at_end() || peek() != ':') return fail("expected ':'");
      ++pos_;
      skip_space();
      json member;
      if (!parse_value(member, depth)) return false;
      out[std::move(key)] = std::move(member);  // the last duplicate wins
      skip_space();
      if (at_end()) return fail("unexpected end of input");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool parse_array(json& out, int depth) {
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    ++pos_;
    out = json::array();
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      json element;
      if (!parse_value(element, depth)) return false;
      out.push_back(std::move(element));
      skip_space();
      if (at_end()) return fail("unexpected end of input");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Writes cp in the shortest form for its range: U+20AC takes three bytes, e2 82 ac. Callers pass
  // at most U+10FFFF, the largest value a surrogate pair can give.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {  // lone surrogates take this path too
      out.push_back(static_cast<char>(0xe0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Expects pos_ on the first digit and leaves it after the fourth. A bad digit is consumed before
  // the failure, so the reported offset is one past it.
  bool hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) return fail("truncated \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail("invalid \\u escape");
      }
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Copies one raw UTF-8 sequence starting at a byte of 0x80 or above, refusing overlong forms,
  // encoded surrogates and code points above U+10FFFF.
  bool copy_utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(peek());
    int len;
    std::uint32_t min;
    // Bytes 80 to bf only continue a sequence, c0 and c1 could start only overlong forms, and f5
    // and above would exceed U+10FFFF.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4, min = 0x10000;
    } else {
      return fail("invalid UTF-8");
    }
    // pos_ stays on the lead byte until the whole sequence has passed, so each failure here
    // reports where the sequence starts.
    if (text_.size() - pos_ < static_cast<std::size_t>(len)) return fail("invalid UTF-8");
    // Strips the length marker: for len 3 the mask is 0x7f >> 3 = 0x0f, so e4 contributes 4.
    std::uint32_t cp = b0 & (0x7f >> len);
    for (int i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(text_[pos_ + i]);
      if ((b & 0xc0) != 0x80) return fail("invalid UTF-8");
      cp = cp << 6 | (b & 0x3f);
    }
    // The lead byte alone can't rule these out: e0 80 80 decodes to 0, below min; ed a0 80 to the
    // surrogate d800; f4 90 80 80 to 110000.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return fail("invalid UTF-8");
    }
    out.append(text_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // Expects pos_ on the opening quote and ends after the closing one. Decoded text is appended, so
  // callers pass an empty string.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c >= 0x80) {
        if (!copy_utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("unterminated string");
      // Steps past the escape letter at once, so hex4 starts on the first digit after 'u'.
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit;
          if (!hex4(unit)) return false;
          // A high surrogate directly followed by an escaped low one is one character.
          if (unit >= 0xd800 && unit <= 0xdbff && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low >= 0xdc00 && low <= 0xdfff) {
              unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
            } else {
              pos_ = save;
            }
          }
          append_utf8(out, unit);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The JSON grammar is checked by hand first because from_chars would also take forms JSON
  // forbids, such as "01" or "1.".
  bool parse_number(json& out) {
    const std::size_t start = pos_;
    bool integral = true;
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end() || !is_digit(peek())) return fail("unexpected character");
    // A leading zero ends the integer part, so in "01" the 1 is left over for the caller to
    // refuse.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail("expected a digit after '.'");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail("expected a digit in the exponent");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const std::string_view lexeme = text_.substr(start, pos_ - start);
    const char* first = lexeme.data();
    const char* last = first + lexeme.size();
    if (integral) {
      // Whole numbers that fit keep an integer type, as nlohmann's own parser gives them.
      if (lexeme[0] == '-') {
        std::int64_t i;
        // "-0" goes on to the double path, since an integer would lose its sign. So does a value
        // below the int64 range.
        if (lexeme != "-0" && std::from_chars(first, last, i).ec == std::errc{}) {
          out = i;
          return true;
        }
      } else {
        std::uint64_t u;
        if (std::from_chars(first, last, u).ec == std::errc{}) {
          out = u;
          return true;
        }
      }
    }
    // Reached by fractions, exponents, "-0" and whole numbers too large for 64 bits, such as
    // 18446744073709551616.
    double d;
    const auto result = std::from_chars(first, last, d);
    if (result.ec == std::errc::result_out_of_range) {
      d = out_of_range_value(lexeme);
    } else if (result.ec != std::errc{}) {
      return fail("invalid number");
    }
    out = d;
    return true;
  }

  // from_chars leaves values beyond a double's range unset; a JSON reader of the client's
  // language gives an infinity for overflow and (signed) zero for underflow.
  static double out_of_range_value(std::string_view lexeme) {
    const bool negative = lexeme.front() == '-';
    const std::size_t sign_len = negative ? 1 : 0;
    // Without an exponent find_first_of gives npos, and min turns that into the end of the lexeme.
    const std::size_t e_pos = std::min(lexeme.find_first_of("eE"), lexeme.size());
    const std::string_view mantissa = lexeme.substr(sign_len, e_pos - sign_len);
    const std::size_t point = mantissa.find('.');
    const std::size_t int_len = point == std::string_view::npos ? mantissa.size() : point;
    const std::size_t first = mantissa.find_first_not_of("0.");
    long long exponent = 0;
    if (e_pos < lexeme.size()) {
      std::size_t i = e_pos + 1;
      const bool exp_negative = lexeme[i] == '-';
      if (lexeme[i] == '+' || lexeme[i] == '-') ++i;
      // Saturate: any exponent this large is out of range either way.
      for (; i < lexeme.size(); ++i) {
        exponent = std::min<long long>(exponent * 10 + (lexeme[i] - '0'), 1'000'000'000);
      }
      if (exp_negative) exponent = -exponent;
    }
    double magnitude = 0.0;
    if (first != std::string_view::npos) {
      // Decimal exponent of the first significant digit.
      const long long lead = first < int_len ? static_cast<long long>(int_len - first) - 1
                                             : -static_cast<long long>(first - point);
      // The value is already known not to fit a double, so the sign of its decimal exponent tells
      // overflow from underflow. 12.5e400 has lead 1, giving 401 and infinity; 0.001e-400 has lead
      // -3, giving -403 and zero.
      if (lead + exponent > 0) magnitude = std::numeric_limits<double>::infinity();
    }
    return negative ? -magnitude : magnitude;
  }

  std::string_view text_;
  // Offset of the next unread byte. It never passes text_.size(), which keeps text_.size() - pos_
  // from wrapping and substr(pos_) from throwing.
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// The result holds its own copies of strings, so text need only live for the call.
Expected<json> parse_json(std::string_view text) { return Parser(text).parse(); }

}  // namespace tessary::protocol
