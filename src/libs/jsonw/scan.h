// Internal to the jsonw package: the byte-level scanning primitives that
// every operation is built from. Positions are signed 64-bit offsets into
// the text; -1 means "not found". None of these reads outside the text.
#ifndef QUORB_LIBS_JSONW_SCAN_H_
#define QUORB_LIBS_JSONW_SCAN_H_

#include <bit>
#include <cstdint>
#include <cstring>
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

// Block scans read a text 64 bytes at a time, one bit per byte.

// The 64 bytes from `base` (which lies inside the text): in place, or the
// text's last bytes copied into `tail` with zeros after them.
inline const char* Block64(std::string_view t, int64_t base, char (&tail)[64]) {
  const char* block = t.data() + base;
  const int64_t left = static_cast<int64_t>(t.size()) - base;
  if (left >= 64) return block;
  std::memset(tail, 0, sizeof tail);
  std::memcpy(tail, block, static_cast<size_t>(left));
  return tail;
}

// The bytes of a block escaped by a backslash, given its backslashes:
// each backslash that is not itself escaped escapes the next byte.
// `carry` (bit 0) says the block's first byte is escaped, and is set for
// the next block. Backslashes are rare in responses, so they are walked
// one by one.
inline uint64_t EscapedBytes(uint64_t backslash, uint64_t& carry) {
  uint64_t escaped = carry;
  carry = 0;
  for (uint64_t bs = backslash & ~escaped; bs != 0;) {
    const int b = std::countr_zero(bs);
    if (b == 63) {
      carry = 1;
      break;
    }
    const uint64_t next = uint64_t{1} << (b + 1);
    escaped |= next;
    bs &= ~((uint64_t{1} << b) | next);
  }
  return escaped;
}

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

// True when the processor has AVX2, POPCNT and PCLMULQDQ, the instructions
// the vector forms of the 64-byte block readers are compiled for (always
// false off x86-64). Callers work it out once, at load.
bool HasBlockVectorInstructions();

}  // namespace quorb::libs::jsonw::internal

#endif  // QUORB_LIBS_JSONW_SCAN_H_
