// Internal to the jsonw package: the byte-level scanning primitives that
// every operation is built from. Positions are signed 64-bit offsets into
// the text; -1 means "not found". None of these reads outside the text.
#ifndef QUORB_LIBS_JSONW_SCAN_H_
#define QUORB_LIBS_JSONW_SCAN_H_

#include <cstdint>
#include <string_view>

#include "libs/jsonw/jsonw.h"

namespace quorb::libs::jsonw::internal {

// Blank, tab, carriage return and line feed are the only white space.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first position at or after `p` that does not hold white space, or
// the text's length.
inline int64_t SkipSpace(std::string_view t, int64_t p) {
  const int64_t n = static_cast<int64_t>(t.size());
  while (p < n && IsSpace(t[p])) ++p;
  return p;
}

// The position of the double quote that closes the string whose content
// starts at `p` (the first quote not preceded by an odd number of
// backslashes), or -1.
int64_t StringEnd(std::string_view t, int64_t p);

// For the container whose opening bracket ("{" or "[") is at `p`: the
// position after its matching closing bracket, or -1 when a string inside
// it or the container itself is not closed. Only brackets of the same kind
// are counted; strings are skipped.
int64_t BlockEnd(std::string_view t, int64_t p);
// The same without processor extensions beyond the baseline (BlockEnd
// takes 32-byte compares where the processor has them); for tests.
int64_t PortableBlockEnd(std::string_view t, int64_t p);

// The end of a number, boolean, null or unknown token starting at `p`:
// the first blank, tab, carriage return, line feed, ",", "]" or "}" after
// its first byte, or the text's length.
int64_t TokenEnd(std::string_view t, int64_t p);

// The value starting at `p` (which holds no white space and lies inside
// the text), recognised by its first byte, with its end.
Expected<Found> ValueAt(std::string_view t, int64_t p);

// The position just after the value starting at `p`, or an error as
// ValueAt gives it; cheaper than ValueAt for skipping.
Expected<int64_t> SkipValue(std::string_view t, int64_t p);

}  // namespace quorb::libs::jsonw::internal

#endif  // QUORB_LIBS_JSONW_SCAN_H_
