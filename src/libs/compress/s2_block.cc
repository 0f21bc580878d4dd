#include "libs/compress/s2_block.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorb::libs::compress {
namespace {

// Loads, the 6-byte comparison and the offsets written take the first byte
// of a load as its lowest.
static_assert(std::endian::native == std::endian::little);

// The table holds one position per 64 input bytes, between 256 and 16,384
// entries (4 bytes each): 64 KiB of table for a 1 MiB block stays in the
// second-level cache beside the part of the block being read. Larger
// tables find a few more far matches but pay a cache miss per lookup.
constexpr int kMaxTableBits = 14;
constexpr int kMinTableBits = 8;
constexpr int kInputBytesPerEntryBits = 6;
// Inputs shorter than this are written as one literal: the search reads 8
// bytes at a time and stops 15 bytes before the end.
constexpr size_t kMinMatchInput = 16;
// Copies with 2-byte offsets reach back this far; farther ones take 4 bytes.
constexpr size_t kNearOffset = size_t{1} << 16;

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The hash of 8 bytes. Positions are found by their next 8 bytes, not 4:
// on text-like columns most 4- to 7-byte matches save a byte or two each
// but cost a dependent table and block read apiece, and the search spends
// most of its time on them (the bench batch's Native blocks: twice the
// time for 23 % less output).
inline uint32_t Hash(uint64_t v, int shift) { return static_cast<uint32_t>((v * 0xCF1BBCDCB7A56463ull) >> shift); }

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether the bytes at `cand` can be copied for those at `ip`, whose first
// 8 bytes are `v` (`ip` at least 12 bytes before the end): 6 equal bytes
// for a near copy, 12 for a far one. A far copy's 5 bytes of tag and offset
// must not outgrow it, and a short far match is mostly a stale entry's
// chance likeness: passing it over lets the next positions find a nearer
// copy (a block of counters and short tokens: 11 % less output).
inline bool Usable(const char* ip, uint64_t v, const char* cand) {
  const uint64_t diff = v ^ Load64(cand);
  if ((diff << 16) != 0) return false;
  return static_cast<size_t>(ip - cand) < kNearOffset || (diff == 0 && Load32(ip + 8) == Load32(cand + 8));
}

// The number of equal bytes at `a` and `b`, `a` running up to `a_end`.
inline size_t MatchLength(const char* a, const char* b, const char* a_end) {
  const char* start = a;
  while (a + 8 <= a_end) {
    const uint64_t x = Load64(a) ^ Load64(b);
    if (x != 0) return static_cast<size_t>(a - start) + static_cast<size_t>(std::countr_zero(x) >> 3);
    a += 8;
    b += 8;
  }
  while (a < a_end && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<size_t>(a - start);
}

inline char* PutVarint(char* op, uint32_t v) {
  while (v >= 0x80) {
    *op++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *op++ = static_cast<char>(v);
  return op;
}

// A literal of `len` (≥ 1) bytes. When `readable` says 16 bytes can be read
// at `lit`, a short literal is copied as 16 bytes at once; the output always
// has room for that (see Compress).
inline char* EmitLiteral(char* op, const char* lit, size_t len, bool readable) {
  const size_t n = len - 1;
  if (n < 60) {
    *op++ = static_cast<char>(n << 2);
    if (readable && len <= 16) {
      std::memcpy(op, lit, 16);
      return op + len;
    }
  } else {
    char* tag = op++;
    int count = 0;
    for (size_t rest = n; rest != 0; rest >>= 8, ++count) *op++ = static_cast<char>(rest);
    *tag = static_cast<char>((59 + count) << 2);
  }
  std::memcpy(op, lit, len);
  return op + len;
}

inline char* EmitCopy2(char* op, size_t offset, size_t len) {
  op[0] = static_cast<char>(2 | ((len - 1) << 2));
  op[1] = static_cast<char>(offset);
  op[2] = static_cast<char>(offset >> 8);
  return op + 3;
}

// A copy of `len` (≥ 4; ≥ 8 when `offset` ≥ 64 KiB) bytes from `offset`
// back, in pieces of at most 64 bytes, each no longer in the output than
// in the input.
inline char* EmitCopy(char* op, size_t offset, size_t len) {
  if (offset < kNearOffset) {
    while (len >= 68) {
      op = EmitCopy2(op, offset, 64);
      len -= 64;
    }
    if (len > 64) {
      op = EmitCopy2(op, offset, 60);
      len -= 60;
    }
    if (len < 12 && offset < 2048) {
      op[0] = static_cast<char>(1 | ((len - 4) << 2) | ((offset >> 8) << 5));
      op[1] = static_cast<char>(offset);
      return op + 2;
    }
    return EmitCopy2(op, offset, len);
  }
  for (;;) {
    const size_t piece = len <= 64 ? len : len - 64 >= 8 ? 64 : len - 8;
    op[0] = static_cast<char>(3 | ((piece - 1) << 2));
    const auto off = static_cast<uint32_t>(offset);
    std::memcpy(op + 1, &off, 4);
    op += 5;
    len -= piece;
    if (len == 0) return op;
  }
}

}  // namespace

size_t S2BlockCompressor::Compress(std::string_view in, char* out) {
  const size_t n = in.size();
  char* op = PutVarint(out, static_cast<uint32_t>(n));
  if (n < kMinMatchInput) {
    return n == 0 ? static_cast<size_t>(op - out) : static_cast<size_t>(EmitLiteral(op, in.data(), n, false) - out);
  }

  int bits = kMinTableBits;
  while (bits < kMaxTableBits && (size_t{1} << (bits + kInputBytesPerEntryBits)) < n) ++bits;
  const size_t entries = size_t{1} << bits;
  if (table_entries_ < entries) {
    table_ = std::make_unique<uint32_t[]>(entries);
    table_entries_ = entries;
  } else {
    std::fill_n(table_.get(), entries, 0u);
  }
  uint32_t* const table = table_.get();
  const int shift = 64 - bits;

  // Each copy takes fewer bytes than it stands for, and a literal's tag one
  // byte for up to 60 bytes and at most 1 + len / 15 for more, so the
  // output of the input before position p ends before 11 + p + p / 15: a
  // 16-byte literal copy from 16 or more bytes before the end stays inside
  // S2MaxBlockLength.
  const char* const base = in.data();
  const char* const end = base + n;
  // The last position the search reads 8 bytes at (and a match starts at).
  const char* const ip_limit = end - 15;
  const char* next_emit = base;
  // Position 0 is what empty table entries name, so the search starts at 1:
  // every entry then names a position before the one looked up.
  const char* ip = base + 1;

  for (;;) {
    // Look for a match, stepping further the longer none is found.
    const char* cand;
    uint32_t skip = 32;
    for (;;) {
      if (ip > ip_limit) goto tail;
      const uint64_t v = Load64(ip);
      const uint32_t h = Hash(v, shift);
      cand = base + table[h];
      table[h] = static_cast<uint32_t>(ip - base);
      if (Usable(ip, v, cand)) break;
      ip += skip++ >> 5;
    }
    // Take in equal bytes before the match that are still literals.
    while (ip > next_emit && cand > base && ip[-1] == cand[-1]) {
      --ip;
      --cand;
    }
    if (ip > next_emit) op = EmitLiteral(op, next_emit, static_cast<size_t>(ip - next_emit), next_emit + 16 <= end);

    // Copies, as long as each one's end starts another.
    for (;;) {
      const size_t offset = static_cast<size_t>(ip - cand);
      const size_t len = 6 + MatchLength(ip + 6, cand + 6, end);
      ip += len;
      op = EmitCopy(op, offset, len);
      next_emit = ip;
      if (ip > ip_limit) goto tail;
      const uint64_t v = Load64(ip);
      const uint32_t h = Hash(v, shift);
      cand = base + table[h];
      table[h] = static_cast<uint32_t>(ip - base);
      if (!Usable(ip, v, cand)) break;
    }
    ++ip;
  }

tail:
  if (next_emit < end) op = EmitLiteral(op, next_emit, static_cast<size_t>(end - next_emit), false);
  return static_cast<size_t>(op - out);
}

}  // namespace quorb::libs::compress
