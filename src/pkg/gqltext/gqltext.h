// The character-level rules of GraphQL text that every reader of it shares:
// the query lexer and document input, the schema lexer, the access-language
// lexer and the introspection converter. Each rule is written here once.
//
// All functions keep no state and may run on any number of threads.
#ifndef QUORB_PKG_GQLTEXT_GQLTEXT_H_
#define QUORB_PKG_GQLTEXT_GQLTEXT_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorb::pkg::gqltext {

// Whether two names hold the same bytes, compared in place: the library's
// out-of-line comparison costs more than the few bytes of a name. Names of
// up to 16 bytes are read as two words that overlap where they are shorter.
inline bool SameName(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  const auto word8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto word4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return word8(x) == word8(y) && word8(x + n - 8) == word8(y + n - 8);
  }
  if (n >= 4) return word4(x) == word4(y) && word4(x + n - 4) == word4(y + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// The value of a hexadecimal digit (0-9, a-f, A-F); -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 form of the code point `cp`, as a string escape or a
// character of the text gives it: a surrogate (U+D800-U+DFFF) or a value
// past U+10FFFF appends U+FFFD instead.
void AppendCodePoint(std::string& out, uint32_t cp);

// How the value of a block string is read from the lines between its
// quotes. Both forms drop leading and trailing lines made only of blanks and
// tabs (or empty) and join the rest with line feeds; a line's indentation
// is its leading blanks and tabs, and lines of blanks and tabs only have
// none.
struct BlockRule {
  // Whether the first line's indentation counts for the common indentation
  // (that every line but the first then loses). GraphQL's queries: no (the
  // first line stands right after the opening quotes); the schema and
  // access-language lexers: yes, so a first line with text right after the
  // quotes keeps the other lines' indentation.
  bool first_line_counts;
  // Whether a carriage return (alone or before a line feed) ends a line as
  // a line feed does. The lexers that read block strings for these rules
  // turn every line break into one line feed first.
  bool carriage_return_breaks;
};
inline constexpr BlockRule kQueryBlock{.first_line_counts = false, .carriage_return_breaks = true};
inline constexpr BlockRule kSchemaBlock{.first_line_counts = true, .carriage_return_breaks = false};

// The value of a block string from the text between its quotes, escapes
// already resolved, by `rule`.
std::string BlockStringValue(std::string_view text, BlockRule rule);

}  // namespace quorb::pkg::gqltext

#endif  // QUORB_PKG_GQLTEXT_GQLTEXT_H_
