#include "common/utf8.h"

namespace tessary {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadRule {
  int continuation_bytes;  // 0 means the byte cannot start a sequence
  unsigned char second_low;
  unsigned char second_high;
};

// The first continuation byte has a narrower range for some leads: that is how overlong forms,
// surrogates and values above U+10FFFF are refused.
LeadRule rule_for(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    LeadRule rule = rule_for(lead);
    std::size_t j = i + 1;
    int matched = 0;
    while (matched < rule.continuation_bytes && j < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[j]);
      unsigned char low = matched == 0 ? rule.second_low : 0x80;
      unsigned char high = matched == 0 ? rule.second_high : 0xBF;
      if (c < low || c > high) break;
      ++j;
      ++matched;
    }
    if (rule.continuation_bytes > 0 && matched == rule.continuation_bytes) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

}  // namespace tessary
