/*
 * Builds a double-quoted form of a string for error messages. Printable ASCII is copied as it is
 * and common escapes are written by name. Other bytes go through a strict UTF-8 check, so valid
 * multi-byte characters are copied unchanged while invalid bytes become \xNN.
 */
#include "logs/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace ombrix::logs {
namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8Length(std::string_view s, std::uint32_t& rune) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  std::uint32_t min = 0;
  // The lead-byte ranges leave out C0 and C1, whose two-byte forms would always be overlong, and
  // anything above F4.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, rune = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, rune = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  // This rejects overlong forms, values above U+10FFFF and UTF-16 surrogates.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t used = 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          std::uint32_t rune = 0;
          used = utf8Length(s, rune);
          // An invalid byte is escaped alone, and the scan restarts at the next byte.
          if (used == 0) {
            used = 1;
            out += fmt::format("\\x{:02x}", c);
          } else if (rune < 0xA0) {
            out += fmt::format("\\u{:04x}", rune);
          } else {
            out.append(s.substr(0, used));
          }
        }
    }
    s.remove_prefix(used);
  }
  out += '"';
  return out;
}

}  // namespace ombrix::logs
