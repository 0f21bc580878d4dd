/*
 * Measures a sequence by its lead byte's range, then checks the bytes after it, and encodes a code
 * point by its size; neither function keeps state.
 */
#include "libs/base/utf8.h"

namespace quorb::libs::base::internal {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Through unsigned char, as a signed char would turn bytes from 0x80 up into huge values.
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 could only lead overlong forms of code points below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (i + 2 >= s.size()) return 0;
    const unsigned b1 = at(i + 1);
    // E0 9F BF would be U+07FF, which fits two bytes; ED A0 80 would be U+D800, the first
    // surrogate.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (i + 3 >= s.size()) return 0;
    const unsigned b1 = at(i + 1);
    // F0 8F BF BF would be U+FFFF, which fits three bytes; F4 90 80 80 would be U+110000.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace quorb::libs::base::internal
