#include "ombrix/util/string_hash.h"

namespace ombrix {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Decodes the code point at the front of s and its width in bytes. Any byte
// that does not begin a well-formed sequence (overlong forms, surrogates,
// values above U+10FFFF, truncated sequences) gives U+FFFD and width 1.
char32_t DecodeRune(std::string_view s, std::size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  width = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  if (s.size() < n) return kReplacement;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kReplacement;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  width = n;
  return cp;
}

}  // namespace

std::uint16_t StringHash(std::string_view s) {
  std::uint16_t hash = 0;
  while (!s.empty()) {
    std::size_t width;
    const char32_t c = DecodeRune(s, width);
    hash = static_cast<std::uint16_t>(hash + (hash << 5) + c + (c << 7));
    s.remove_prefix(width);
  }
  return hash;
}

}  // namespace ombrix
