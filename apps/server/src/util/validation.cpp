#include "util/validation.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace tessary::validate {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// The code points of valid UTF-8, one at a time.
char32_t next_code_point(std::string_view s, std::size_t& at) {
  auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  char32_t c = byte(at);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  if (extra > 0) c &= 0x3F >> extra;
  for (int i = 1; i <= extra; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  at += extra + 1;
  return c;
}

// White space, controls and characters that show nothing (format characters,
// fillers, variation selectors, tags): any of them lets one id pose as another.
bool blank_or_invisible(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x0020},   {0x007F, 0x00A0}, {0x00AD, 0x00AD},   {0x034F, 0x034F},
      {0x061C, 0x061C},   {0x115F, 0x1160}, {0x1680, 0x1680},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  for (const auto& r : kRanges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// The ASCII character (letters in lower case) that Unicode's compatibility
// mapping and case folding turn `c` into, or 0. Covers the forms that pass for
// plain ASCII on screen: ASCII itself, full-width forms, mathematical letters,
// circled and squared letters, the modifier and subscript letters of u, s and r,
// long s, and the low lines of the presentation forms.
char folded_ascii(char32_t c) {
  auto letter = [](char32_t index) {  // 0..51: A..Z then a..z
    return static_cast<char>('a' + index % 26);
  };
  if (c < 0x80) {
    char a = static_cast<char>(c);
    return ascii_letter(a) ? static_cast<char>(a | 0x20) : a;
  }
  if (c >= 0xFF01 && c <= 0xFF5E) return folded_ascii(c - 0xFEE0);      // full-width forms
  if (c >= 0x1D400 && c <= 0x1D6A3) return letter((c - 0x1D400) % 52);  // mathematical letters
  if (c >= 0x24B6 && c <= 0x24E9) return letter(c - 0x24B6);            // circled letters
  if (c >= 0x1F130 && c <= 0x1F149) return letter(c - 0x1F130);         // squared capitals
  switch (c) {
    case 0x017F:  // long s
    case 0x02E2:  // modifier small s
    case 0x209B:  // subscript s
      return 's';
    case 0x02B3:  // modifier small r
    case 0x1D3F:  // modifier capital R
    case 0x1D63:  // subscript r
    case 0x211B:  // script, black-letter and double-struck R
    case 0x211C:
    case 0x211D:
      return 'r';
    case 0x1D41:  // modifier capital U
    case 0x1D58:  // modifier small u
    case 0x1D64:  // subscript u
      return 'u';
    case 0xFE33:  // vertical, dashed, centre-line and wavy low lines
    case 0xFE34:
    case 0xFE4D:
    case 0xFE4E:
    case 0xFE4F:
      return '_';
    default:
      return 0;
  }
}

// Whether `value` reads as `ascii` (lower case), or begins with it unless
// `whole`, once compatibility forms and letter case are folded away.
bool folds_to(std::string_view value, std::string_view ascii, bool whole) {
  std::size_t at = 0;
  for (char want : ascii) {
    if (at >= value.size() || folded_ascii(next_code_point(value, at)) != want) return false;
  }
  return !whole || at == value.size();
}

}  // namespace

std::optional<std::string> email(std::string_view value) {
  auto at = value.find('@');
  bool ok = !value.empty() && value.size() <= kMaxEmailBytes && at != std::string_view::npos &&
            at > 0 && value.find('@', at + 1) == std::string_view::npos;
  if (ok) {
    auto domain = value.substr(at + 1);
    auto dot = domain.find('.');
    ok = dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size();
    for (char c : value) {
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) ok = false;
    }
  }
  if (!ok) return "邮箱格式不正确";
  return std::nullopt;
}

std::optional<std::string> password(std::string_view value) {
  bool letter = false;
  bool digit = false;
  for (char c : value) {
    letter = letter || ascii_letter(c);
    digit = digit || ascii_digit(c);
  }
  auto chars = text::utf8_length(value);
  if (!chars || value.size() > kMaxPasswordBytes) return "密码格式不正确";
  if (*chars < kMinPasswordChars || !letter || !digit) {
    return "密码至少 8 个字符，且必须同时包含字母与数字";
  }
  return std::nullopt;
}

std::optional<std::string> handle(std::string_view value) {
  auto chars = text::utf8_length(value);
  if (!chars || *chars < kMinHandleChars || *chars > kMaxHandleChars) {
    return "用户名长度必须 6-20 字符";
  }
  if (!ascii_letter(value.front())) return "必须以字母开头";
  for (char c : value) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-') {
      return "仅允许字母 / 数字 / 下划线 / 短横线";
    }
  }
  return std::nullopt;
}

std::optional<std::string> display_name(std::string_view value) {
  auto chars = text::utf8_length(value);
  if (!chars) return "昵称不是有效的文本";
  if (*chars > kMaxDisplayNameChars) return "昵称最多 32 个字符";
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "昵称不能包含控制字符";
  }
  return std::nullopt;
}

bool wire_id(std::string_view value) {
  if (value.empty() || value.size() > kMaxIdBytes || !text::utf8_length(value)) return false;
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool anonymous_device_id(std::string_view value) {
  if (!wire_id(value)) return false;
  // Nor for the relay or an agent host, as envelopes name senders.
  if (folds_to(value, "usr_", false) || folds_to(value, "agent:", false) ||
      folds_to(value, "relay", true)) {
    return false;
  }
  for (std::size_t at = 0; at < value.size();) {
    if (blank_or_invisible(next_code_point(value, at))) return false;
  }
  return true;
}

bool ed25519_pubkey_b64(std::string_view value) {
  if (value.size() != 44) return false;
  auto raw = text::base64_decode(value);
  return raw && raw->size() == 32;
}

bool png(std::string_view b) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  if (b.size() < kSignature.size() + 25 + 12 || b.substr(0, 8) != kSignature) return false;
  std::size_t at = 8;
  bool first = true;
  while (at + 12 <= b.size()) {
    std::uint32_t len = be32(b, at);
    auto type = b.substr(at + 4, 4);
    if (len > b.size() - at - 12) return false;
    if (first) {
      if (type != "IHDR" || len != 13) return false;
      std::uint32_t w = be32(b, at + 8);
      std::uint32_t h = be32(b, at + 12);
      if (w == 0 || h == 0 || w > kMaxAvatarSide || h > kMaxAvatarSide) return false;
      first = false;
    }
    at += 12 + len;
    if (type == "IEND") return len == 0 && at == b.size();
  }
  return false;
}

}  // namespace tessary::validate
