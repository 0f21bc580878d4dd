// Byte scanners of the GraphQL lexer (internal to the package).
//
// Each scanner returns the offset of the first byte at or after `p` that
// ends a run of one byte class, or `len` when the run reaches the end. With
// SSE2 (every x86-64 build) sixteen bytes are classified at a time while
// sixteen remain; the last bytes, and every byte on other processors (ARM64
// builds), go through the byte-at-a-time loop of the same name with the
// suffix Bytewise, which the tests hold the fast forms to. Nothing reads at
// or past `len`. ClassifyBlock turns 64 bytes into bit masks of their
// classes, sixteen at a time with SSE2, else through ClassifyBlockBytewise;
// ClassifyBlockAvx2 does it 32 at a time on x86-64 processors with AVX2.
#ifndef QUORB_PKG_LEXER_SCAN_H_
#define QUORB_PKG_LEXER_SCAN_H_

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorb::pkg::lexer::scan {

// Bit flags of a byte.
inline constexpr uint8_t kIdent = 1;         // A-Z a-z 0-9 _ -
inline constexpr uint8_t kBlank = 2;         // tab, line feed, carriage return, space, comma
inline constexpr uint8_t kStringStop = 4;    // " \ line feed, carriage return
inline constexpr uint8_t kBlockStop = 8;     // " \ space, tab, line feed, carriage return
inline constexpr uint8_t kCommentStop = 16;  // line feed, carriage return

constexpr std::array<uint8_t, 256> MakeFlags() {
  std::array<uint8_t, 256> f{};
  for (int c = 'a'; c <= 'z'; ++c) f[c] |= kIdent;
  for (int c = 'A'; c <= 'Z'; ++c) f[c] |= kIdent;
  for (int c = '0'; c <= '9'; ++c) f[c] |= kIdent;
  f['_'] |= kIdent;
  f['-'] |= kIdent;
  for (int c : {'\t', '\n', '\r', ' ', ','}) f[c] |= kBlank;
  for (int c : {'"', '\\', '\n', '\r'}) f[c] |= kStringStop;
  for (int c : {'"', '\\', ' ', '\t', '\n', '\r'}) f[c] |= kBlockStop;
  for (int c : {'\n', '\r'}) f[c] |= kCommentStop;
  return f;
}

inline constexpr std::array<uint8_t, 256> kFlags = MakeFlags();

// The first byte at or after `p` that lacks (`Want` true: has) `flag`.
template <uint8_t flag, bool want>
inline uint32_t FindBytewise(const uint8_t* data, uint32_t p, uint32_t len) {
  while (p < len && ((kFlags[data[p]] & flag) != 0) != want) ++p;
  return p;
}

// The end of a run of name bytes.
inline uint32_t IdentEndBytewise(const uint8_t* data, uint32_t p, uint32_t len) {
  return FindBytewise<kIdent, false>(data, p, len);
}
// The next byte that ends or changes a single-line string.
inline uint32_t StringStopBytewise(const uint8_t* data, uint32_t p, uint32_t len) {
  return FindBytewise<kStringStop, true>(data, p, len);
}
// The next byte that ends a run of ordinary block-string content.
inline uint32_t BlockStopBytewise(const uint8_t* data, uint32_t p, uint32_t len) {
  return FindBytewise<kBlockStop, true>(data, p, len);
}
// The next line break.
inline uint32_t CommentStopBytewise(const uint8_t* data, uint32_t p, uint32_t len) {
  return FindBytewise<kCommentStop, true>(data, p, len);
}
// The end of a run of blanks; each line feed passed adds one to `line` and
// sets `line_start` to the offset after it.
inline uint32_t BlankEndBytewise(const uint8_t* data, uint32_t p, uint32_t len, uint32_t& line,
                                 uint32_t& line_start) {
  while (p < len && (kFlags[data[p]] & kBlank) != 0) {
    if (data[p] == '\n') {
      ++line;
      line_start = p + 1;
    }
    ++p;
  }
  return p;
}

// The classes of the 64 bytes from `at` as bit masks, bit i for the byte at
// at + i: name bytes (kIdent), blanks (kBlank) and line feeds. The caller
// ensures 64 bytes are there.
struct BlockMasks {
  uint64_t ident = 0;
  uint64_t blank = 0;
  uint64_t feed = 0;
};
inline constexpr uint32_t kBlockBytes = 64;

inline BlockMasks ClassifyBlockBytewise(const uint8_t* at) {
  BlockMasks m;
  for (uint32_t i = 0; i < kBlockBytes; ++i) {
    const uint8_t f = kFlags[at[i]];
    m.ident |= uint64_t{(f & kIdent) != 0} << i;
    m.blank |= uint64_t{(f & kBlank) != 0} << i;
    m.feed |= uint64_t{at[i] == '\n'} << i;
  }
  return m;
}

#if defined(__SSE2__)

namespace sse2 {

inline __m128i Load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
inline __m128i Eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline uint32_t Mask(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

// Bytes from `lo` to `hi`: one signed comparison after moving `lo` to -128.
inline __m128i InRange(__m128i v, uint8_t lo, uint8_t hi) {
  const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo + 128)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1)));
}

inline uint32_t IdentMask(__m128i v) {
  const __m128i letter = InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
  const __m128i digit = InRange(v, '0', '9');
  return Mask(_mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(Eq(v, '_'), Eq(v, '-'))));
}
inline __m128i LineBreak(__m128i v) { return _mm_or_si128(Eq(v, '\n'), Eq(v, '\r')); }
inline uint32_t LineBreakMask(__m128i v) { return Mask(LineBreak(v)); }
inline uint32_t StringStopMask(__m128i v) {
  return Mask(_mm_or_si128(LineBreak(v), _mm_or_si128(Eq(v, '"'), Eq(v, '\\'))));
}
inline uint32_t BlockStopMask(__m128i v) {
  return StringStopMask(v) | Mask(_mm_or_si128(Eq(v, ' '), Eq(v, '\t')));
}
// Blanks, given the line feeds among them.
inline __m128i Blank(__m128i v, __m128i feed) {
  const __m128i a = _mm_or_si128(Eq(v, ' '), Eq(v, '\t'));
  const __m128i b = _mm_or_si128(feed, Eq(v, '\r'));
  return _mm_or_si128(_mm_or_si128(a, b), Eq(v, ','));
}
inline uint32_t BlankMask(__m128i v) { return Mask(Blank(v, Eq(v, '\n'))); }

// The first byte whose bit `stop` sets, sixteen at a time, then bytewise.
template <uint32_t (*stop)(__m128i), uint32_t (*tail)(const uint8_t*, uint32_t, uint32_t)>
inline uint32_t Find(const uint8_t* data, uint32_t p, uint32_t len) {
  while (len - p >= 16) {
    const uint32_t m = stop(Load(data + p));
    if (m != 0) return p + static_cast<uint32_t>(__builtin_ctz(m));
    p += 16;
  }
  return tail(data, p, len);
}

inline uint32_t NotIdentMask(__m128i v) { return ~IdentMask(v) & 0xFFFF; }

}  // namespace sse2

inline BlockMasks ClassifyBlock(const uint8_t* at) {
  BlockMasks m;
  for (uint32_t lane = 0; lane < kBlockBytes / 16; ++lane) {
    const __m128i v = sse2::Load(at + lane * 16);
    const __m128i feed = sse2::Eq(v, '\n');
    m.ident |= uint64_t{sse2::IdentMask(v)} << (lane * 16);
    m.blank |= uint64_t{sse2::Mask(sse2::Blank(v, feed))} << (lane * 16);
    m.feed |= uint64_t{sse2::Mask(feed)} << (lane * 16);
  }
  return m;
}
inline uint32_t IdentEnd(const uint8_t* data, uint32_t p, uint32_t len) {
  return sse2::Find<sse2::NotIdentMask, IdentEndBytewise>(data, p, len);
}
inline uint32_t StringStop(const uint8_t* data, uint32_t p, uint32_t len) {
  return sse2::Find<sse2::StringStopMask, StringStopBytewise>(data, p, len);
}
inline uint32_t BlockStop(const uint8_t* data, uint32_t p, uint32_t len) {
  return sse2::Find<sse2::BlockStopMask, BlockStopBytewise>(data, p, len);
}
inline uint32_t CommentStop(const uint8_t* data, uint32_t p, uint32_t len) {
  return sse2::Find<sse2::LineBreakMask, CommentStopBytewise>(data, p, len);
}
inline uint32_t BlankEnd(const uint8_t* data, uint32_t p, uint32_t len, uint32_t& line, uint32_t& line_start) {
  while (len - p >= 16) {
    const __m128i v = sse2::Load(data + p);
    const uint32_t other = ~sse2::BlankMask(v) & 0xFFFF;
    const uint32_t run = other != 0 ? static_cast<uint32_t>(__builtin_ctz(other)) : 16;
    // Line feeds among the blanks passed.
    const uint32_t feeds = sse2::Mask(sse2::Eq(v, '\n')) & ((1u << run) - 1);
    if (feeds != 0) {
      line_start = p + 32 - static_cast<uint32_t>(__builtin_clz(feeds));
      // Mostly one; counted without the popcount instruction, which plain
      // x86-64 lacks.
      for (uint32_t f = feeds; f != 0; f &= f - 1) ++line;
    }
    p += run;
    if (other != 0) return p;
  }
  return BlankEndBytewise(data, p, len, line, line_start);
}

#if defined(__x86_64__)
namespace avx2 {

#define QUORB_LEXER_AVX2 __attribute__((target("avx2"), always_inline)) inline
QUORB_LEXER_AVX2 __m256i Eq(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
QUORB_LEXER_AVX2 __m256i Or(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
QUORB_LEXER_AVX2 uint64_t Mask(__m256i v) { return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(v))}; }
// Bytes from `lo` to `hi`, as sse2::InRange.
QUORB_LEXER_AVX2 __m256i InRange(__m256i v, uint8_t lo, uint8_t hi) {
  const __m256i shifted = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(lo + 128)));
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1)), shifted);
}
#undef QUORB_LEXER_AVX2

}  // namespace avx2

// ClassifyBlock 32 bytes at a time, for processors with AVX2 (the caller
// checks). A byte's classes are the bits that the tables of its low and its
// high four bits both give: 0x01 for the letters 0x41-0x4F and 0x61-0x6F,
// 0x02 for 0x50-0x5A and 0x70-0x7A, 0x04 for '_', 0x08 for digits, 0x10 for
// '-' (all name bytes), 0x20 for space and comma, 0x40 for tab, line feed
// and carriage return (the blanks), 0x80 for the line feed.
__attribute__((target("avx2"))) inline BlockMasks ClassifyBlockAvx2(const uint8_t* at) {
  const __m256i low_table = _mm256_setr_epi8(
      0x2A, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x4B, static_cast<char>(0xC3), 0x01, 0x21, 0x51, 0x01,
      0x05, 0x2A, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x4B, static_cast<char>(0xC3), 0x01, 0x21, 0x51,
      0x01, 0x05);
  const __m256i high_table =
      _mm256_setr_epi8(static_cast<char>(0xC0), 0, 0x30, 0x08, 0x01, 0x06, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0,
                       static_cast<char>(0xC0), 0, 0x30, 0x08, 0x01, 0x06, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  BlockMasks m;
  for (uint32_t half = 0; half < 2; ++half) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + half * 32));
    const __m256i low = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
    const __m256i high = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i c = _mm256_and_si256(low, high);
    // Bytes with none of the name bits, and none of the blank bits.
    const auto not_ident = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(c, _mm256_set1_epi8(0x1F)), zero)));
    const auto not_blank = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(c, _mm256_set1_epi8(0x60)), zero)));
    m.ident |= uint64_t{~not_ident} << (half * 32);
    m.blank |= uint64_t{~not_blank} << (half * 32);
    m.feed |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(c))} << (half * 32);
  }
  return m;
}
#endif

#else  // no SSE2: byte at a time

inline BlockMasks ClassifyBlock(const uint8_t* at) { return ClassifyBlockBytewise(at); }
inline uint32_t IdentEnd(const uint8_t* data, uint32_t p, uint32_t len) { return IdentEndBytewise(data, p, len); }
inline uint32_t StringStop(const uint8_t* data, uint32_t p, uint32_t len) { return StringStopBytewise(data, p, len); }
inline uint32_t BlockStop(const uint8_t* data, uint32_t p, uint32_t len) { return BlockStopBytewise(data, p, len); }
inline uint32_t CommentStop(const uint8_t* data, uint32_t p, uint32_t len) {
  return CommentStopBytewise(data, p, len);
}
inline uint32_t BlankEnd(const uint8_t* data, uint32_t p, uint32_t len, uint32_t& line, uint32_t& line_start) {
  return BlankEndBytewise(data, p, len, line, line_start);
}

#endif

}  // namespace quorb::pkg::lexer::scan

#endif  // QUORB_PKG_LEXER_SCAN_H_
