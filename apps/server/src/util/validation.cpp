#include "util/validation.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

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

// What a viewer may not see: controls, format characters, separators and white
// space, and the code points Unicode says to draw as nothing (fillers, variation
// selectors, tags). Any of them lets one id pose as another.
bool blank_or_invisible(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ||
             u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

struct SpoofCloser {
  void operator()(USpoofChecker* sc) const { uspoof_close(sc); }
};

// How an id looks, as Unicode's confusable data (UTS #39) sees it: two ids with the
// same skeleton are hard to tell apart on screen. The checker is made once and only
// read afterwards, which ICU allows from any thread.
class LookAlikes {
 public:
  LookAlikes() {
    UErrorCode status = U_ZERO_ERROR;
    checker_.reset(uspoof_open(&status));
    fold_ = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
    usr_ = keys("usr_").front();
    agent_ = keys("agent:").front();
    relay_ = keys("relay").front();
  }

  // Whether `id` reads as an account id, an agent host or the relay.
  bool reserved(std::string_view id) const {
    for (const auto& key : keys(id)) {
      if (key.startsWith(usr_) || key.startsWith(agent_) || key == relay_) return true;
    }
    return false;
  }

 private:
  icu::UnicodeString skeleton(const icu::UnicodeString& s) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    uspoof_getSkeletonUnicodeString(checker_.get(), 0, s, out, &status);
    return U_SUCCESS(status) ? out : s;
  }
  icu::UnicodeString folded(const icu::UnicodeString& s) const {
    UErrorCode status = U_ZERO_ERROR;
    auto out = fold_->normalize(s, status);
    return U_SUCCESS(status) ? out : s;
  }
  // Skeletons keep letter case, and compatibility forms differ from what they fold
  // to, so an id is compared in two ways: folded first (ſ is s, not f), and as
  // its skeleton folded ("ReIay" has the skeleton "Relay").
  std::array<icu::UnicodeString, 2> keys(std::string_view id) const {
    auto s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
    return {skeleton(folded(s)), skeleton(folded(skeleton(s)))};
  }

  std::unique_ptr<USpoofChecker, SpoofCloser> checker_;
  const icu::Normalizer2* fold_ = nullptr;
  icu::UnicodeString usr_, agent_, relay_;
};

const LookAlikes& look_alikes() {
  static const LookAlikes instance;
  return instance;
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
  for (std::int32_t at = 0, size = static_cast<std::int32_t>(value.size()); at < size;) {
    UChar32 c = 0;
    U8_NEXT(value.data(), at, size, c);
    if (blank_or_invisible(c)) return false;
  }
  // Nor for the relay or an agent host, as envelopes name senders.
  return !look_alikes().reserved(value);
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
