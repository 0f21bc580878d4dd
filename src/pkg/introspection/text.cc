/*
 * Converts between GraphQL string content as written in a document and the plain text it stands
 * for. Decoding resolves escapes in one pass for ordinary strings and leaves block strings to
 * ast::BlockStringValue. Encoding prefers the block form, but only after decoding a trial copy and
 * finding the same text; otherwise it escapes byte by byte. The functions share no state.
 */
#include "pkg/introspection/text.h"

#include <cstdint>

#include "pkg/ast/input.h"
#include "pkg/gqltext/gqltext.h"

namespace quorb::pkg::introspection {

namespace {

using gqltext::HexValue;

// Reads \uXXXX at s[i] (the backslash); the code unit, or -1.
int32_t FixedHex(std::string_view s, size_t i) {
  // Six bytes are needed: the backslash, the 'u' and four digits. The length test comes first, so
  // `i` may lie past the end, as when a high surrogate ends the string.
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

std::string DecodeOrdinary(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // A backslash that is the last byte is copied like any other character, so s[i + 1] below is
    // in range.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = s[i + 1];
    switch (e) {
      // `continue` goes on with the while loop; only the default case reaches the Unicode escapes
      // after the switch.
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case '/': out += '/'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      default: break;
    }
    if (e == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
      // \u{X..}: one to six hex digits, at most U+10FFFF.
      size_t k = i + 3;
      uint32_t v = 0;
      size_t digits = 0;
      // Accepts a seventh digit so that the check below can reject it, and stops there so that `v`
      // stays within 28 bits and cannot overflow.
      while (k < s.size() && HexValue(s[k]) >= 0 && digits < 7) {
        v = v * 16 + static_cast<uint32_t>(HexValue(s[k]));
        ++k;
        ++digits;
      }
      if (digits >= 1 && digits <= 6 && k < s.size() && s[k] == '}' && v <= 0x10FFFF) {
        gqltext::AppendCodePoint(out, v);
        i = k + 1;
        continue;
      }
    } else if (e == 'u') {
      const int32_t unit = FixedHex(s, i);
      if (unit >= 0) {
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int32_t low = FixedHex(s, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            gqltext::AppendCodePoint(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                (static_cast<uint32_t>(low) - 0xDC00));
            i += 12;
            continue;
          }
        }
        gqltext::AppendCodePoint(out, static_cast<uint32_t>(unit));
        i += 6;
        continue;
      }
    }
    // Not an escape this reader knows: kept as written.
    out += c;
    // Steps over the backslash alone; the next character is then read as ordinary text, so \q
    // comes out as \q.
    ++i;
  }
  return out;
}

}  // namespace

std::string DecodeStringContent(std::string_view content, bool block, std::string_view lead) {
  if (!block) return DecodeOrdinary(content);
  // The lead goes back in front before dedenting, because BlockStringValue needs the content as it
  // stood after the opening quotes.
  std::string raw(lead);
  raw.append(content);
  return ast::BlockStringValue(raw);
}

StringContent EncodeStringContent(std::string_view text) {
  StringContent r;
  r.content.reserve(text.size() + 8);
  // A block string keeps the text readable, but reading one trims blank
  // lines and common indentation and resolves \""", and printers re-indent
  // its lines: only texts without backslashes, triple quotes and indented
  // lines that read back unchanged take that form.
  if (text.find('\n') != std::string_view::npos && text.find('\\') == std::string_view::npos &&
      text.find("\"\"\"") == std::string_view::npos && text.find("\n ") == std::string_view::npos &&
      text.find("\n\t") == std::string_view::npos && ast::BlockStringValue("\n" + std::string(text)) == text) {
    // "a\nb" gets here and is stored as it is. "\na" does not, since its leading blank line would
    // be trimmed on reading.
    r.block = true;
    r.content.assign(text);
    return r;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative, pass the c < 0x20
    // test and be escaped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': r.content += "\\\""; break;
      case '\\': r.content += "\\\\"; break;
      case '\n': r.content += "\\n"; break;
      case '\b': r.content += "\\b"; break;
      case '\f': r.content += "\\f"; break;
      case '\r': r.content += "\\r"; break;
      case '\t': r.content += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          r.content += "\\u00";
          r.content += kHex[c >> 4];
          r.content += kHex[c & 0xF];
        } else {
          r.content += ch;
        }
    }
  }
  return r;
}

}  // namespace quorb::pkg::introspection
