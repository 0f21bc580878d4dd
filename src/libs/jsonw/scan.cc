#include "libs/jsonw/scan.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace quorb::libs::jsonw::internal {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// A word with 0x80 in the lowest byte of `w` equal to `c` (and possibly in
// bytes above it; only the lowest set bit is exact).
inline uint64_t ByteMatch(uint64_t w, uint8_t c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// The first position at or after `i` that holds `a`, `b` or `c`, or the
// text's length. Sixteen bytes at a time where SSE2 or NEON is there,
// eight otherwise (the platforms served are little-endian, so the lowest
// matching byte of a word is the first one in the text).
inline int64_t FindAny(const char* s, int64_t i, int64_t n, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    const int bits = _mm_movemask_epi8(m);
    if (bits != 0) return i + std::countr_zero(static_cast<unsigned>(bits));
    i += 16;
  }
#elif defined(__ARM_NEON)
  const uint8x16_t va = vdupq_n_u8(static_cast<uint8_t>(a)), vb = vdupq_n_u8(static_cast<uint8_t>(b)),
                   vc = vdupq_n_u8(static_cast<uint8_t>(c));
  while (i + 16 <= n) {
    const uint8x16_t x = vld1q_u8(reinterpret_cast<const uint8_t*>(s + i));
    const uint8x16_t m = vorrq_u8(vorrq_u8(vceqq_u8(x, va), vceqq_u8(x, vb)), vceqq_u8(x, vc));
    // Narrow each byte to four bits: bit 4k.. of the word is byte k.
    const uint64_t bits = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
    if (bits != 0) return i + (std::countr_zero(bits) >> 2);
    i += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      const uint64_t m = ByteMatch(w, static_cast<uint8_t>(a)) | ByteMatch(w, static_cast<uint8_t>(b)) |
                         ByteMatch(w, static_cast<uint8_t>(c));
      if (m != 0) return i + (std::countr_zero(m) >> 3);
      i += 8;
    }
  }
  while (i < n && s[i] != a && s[i] != b && s[i] != c) ++i;
  return i;
}

// The position of the quote that closes a string whose content starts at
// `i`, or -1. A backslash escapes the byte after it, so a quote after an
// odd run of backslashes does not close.
inline int64_t CloseQuote(const char* s, int64_t i, int64_t n) {
  for (;;) {
    i = FindAny(s, i, n, '"', '\\', '"');
    if (i >= n) return -1;
    if (s[i] == '"') return i;
    i += 2;  // the backslash and the byte it escapes
  }
}

}  // namespace

int64_t StringEnd(std::string_view t, int64_t p) {
  return CloseQuote(t.data(), p, static_cast<int64_t>(t.size()));
}

namespace {

// Bit masks of one 64-byte block: bit k stands for byte k.
struct BlockMasks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;
  uint64_t close = 0;
};

// Bit k set when an odd number of the bits 0..k of `x` are set.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The masks of the 64 bytes at `s`, sixteen bytes at a time where SSE2
// is there.
struct Classify16 {
  static uint64_t PrefixXor(uint64_t x) { return internal::PrefixXor(x); }
  BlockMasks operator()(const char* s, char open, char close) const {
    BlockMasks m;
#if defined(__SSE2__)
    const __m128i vq = _mm_set1_epi8('"'), vb = _mm_set1_epi8('\\'), vo = _mm_set1_epi8(open),
                  vc = _mm_set1_epi8(close);
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
      const int shift = 16 * k;
      m.quote |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vq)))) << shift;
      m.backslash |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vb)))) << shift;
      m.open |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vo)))) << shift;
      m.close |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vc)))) << shift;
    }
#else
    for (int k = 0; k < 64; ++k) {
      const char c = s[k];
      const uint64_t bit = uint64_t{1} << k;
      if (c == '"') m.quote |= bit;
      if (c == '\\') m.backslash |= bit;
      if (c == open) m.open |= bit;
      if (c == close) m.close |= bit;
    }
#endif
    return m;
  }
};



// The byte-by-byte reading from `i` on, in the given state: the blocks'
// fallback for text with backslashes outside strings (never well-formed
// JSON).
int64_t ScalarBlockEnd(std::string_view t, int64_t i, char open, char close, int64_t depth, bool in_string,
                       bool escaped) {
  const int64_t n = static_cast<int64_t>(t.size());
  for (; i < n; ++i) {
    const char c = t[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i + 1;
    }
  }
  return -1;
}

}  // namespace

// The container is scanned 64 bytes at a time: escaped bytes, then the
// bytes inside strings, are masked out with bit arithmetic, and only the
// brackets that remain are counted.
namespace {

template <class Classify>
[[gnu::always_inline]] inline int64_t BlockEndWith(std::string_view t, int64_t p, Classify classify) {
  const int64_t n = static_cast<int64_t>(t.size());
  const char open = t[p];
  const char close = open == '{' ? '}' : ']';
  int64_t depth = 0;
  uint64_t escape_carry = 0;  // bit 0: the block's first byte is escaped
  uint64_t in_string = 0;     // all ones while a string runs on from the last block
  char tail[64];
  for (int64_t base = p; base < n; base += 64) {
    const char* block = Block64(t, base, tail);
    BlockMasks m = classify(block, open, close);
    const uint64_t escaped = EscapedBytes(m.backslash, escape_carry);
    const uint64_t quotes = m.quote & ~escaped;
    const uint64_t inside = classify.PrefixXor(quotes) ^ in_string;
    // The masks above take every backslash as an escape; that is exact as
    // long as all of them stand inside strings.
    if ((m.backslash & ~inside) != 0) {
      return ScalarBlockEnd(t, base, open, close, depth, in_string != 0, (escaped & 1) != 0);
    }
    in_string = static_cast<uint64_t>(-static_cast<int64_t>(inside >> 63));
    uint64_t opens = m.open & ~inside & ~escaped;
    uint64_t closes = m.close & ~inside & ~escaped;
    // The container cannot end in this block when it holds fewer closing
    // brackets than open levels.
    if (std::popcount(closes) < depth) {
      depth += std::popcount(opens) - std::popcount(closes);
      continue;
    }
    uint64_t marks = opens | closes;
    while (marks != 0) {
      const uint64_t bit = marks & (~marks + 1);
      if (opens & bit) {
        ++depth;
      } else if (--depth == 0) {
        return base + std::countr_zero(bit) + 1;
      }
      marks ^= bit;
    }
  }
  return -1;
}

#if defined(__x86_64__)
#define QUORB_JSONW_BLOCK_TARGET __attribute__((target("avx2,popcnt,pclmul"), always_inline)) inline

// Where BlockEndAvx2 stands between two blocks.
struct BlockState {
  int64_t depth = 0;
  uint64_t escape_carry = 0;  // bit 0: the next block's first byte is escaped
  uint64_t in_string = 0;     // all ones while a string runs on into the next block
};

// The 64 bytes `lo`, `hi` that equal the byte of `v`, one bit each.
QUORB_JSONW_BLOCK_TARGET uint64_t Equal64(__m256i lo, __m256i hi, __m256i v) {
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)))} |
         (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)))} << 32);
}

// One block of BlockEndWith's reading, the same steps with 32-byte
// compares, the string parity by one carry-less multiplication with all
// ones and the bracket counts by POPCNT. A block without a backslash after
// one that did not end in an escape (nearly every block of a response)
// makes no backslash mask: it has no escaped byte. The container's end
// when it is in the block; -1 when the reading goes on; -2 when the block
// holds a backslash outside strings, with `escaped_first` set: the rest is
// read byte by byte from the block's start.
QUORB_JSONW_BLOCK_TARGET int64_t BlockStep(const char* s, int64_t base, __m256i vq, __m256i vb, __m256i vo,
                                           __m256i vc, BlockState& st, bool& escaped_first) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
  const __m256i bl = _mm256_cmpeq_epi8(lo, vb);
  const __m256i bh = _mm256_cmpeq_epi8(hi, vb);
  const __m128i all_ones = _mm_set1_epi8(-1);
  uint64_t escaped = 0;
  uint64_t inside = 0;
  if ((st.escape_carry | static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(bl, bh)))) == 0) {
    const uint64_t quotes = Equal64(lo, hi, vq);
    inside = static_cast<uint64_t>(_mm_cvtsi128_si64(
                 _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(quotes)), all_ones, 0))) ^
             st.in_string;
  } else {
    const uint64_t backslash = uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(bl))} |
                               (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(bh))} << 32);
    escaped = EscapedBytes(backslash, st.escape_carry);
    const uint64_t quotes = Equal64(lo, hi, vq) & ~escaped;
    inside = static_cast<uint64_t>(_mm_cvtsi128_si64(
                 _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(quotes)), all_ones, 0))) ^
             st.in_string;
    // The masks above take every backslash as an escape; that is exact
    // as long as all of them stand inside strings.
    if ((backslash & ~inside) != 0) {
      escaped_first = (escaped & 1) != 0;
      return -2;
    }
  }
  st.in_string = static_cast<uint64_t>(-static_cast<int64_t>(inside >> 63));
  const uint64_t outside = ~inside & ~escaped;
  const uint64_t opens = Equal64(lo, hi, vo) & outside;
  const uint64_t closes = Equal64(lo, hi, vc) & outside;
  // The container cannot end in this block when it holds fewer closing
  // brackets than open levels.
  const int64_t closing = std::popcount(closes);
  if (closing < st.depth) {
    st.depth += std::popcount(opens) - closing;
    return -1;
  }
  for (uint64_t marks = opens | closes; marks != 0; marks &= marks - 1) {
    const uint64_t bit = marks & (~marks + 1);
    if (opens & bit) {
      ++st.depth;
    } else if (--st.depth == 0) {
      return base + std::countr_zero(bit) + 1;
    }
  }
  return -1;
}

// BlockEndWith for processors with AVX2, POPCNT and PCLMULQDQ; whole
// blocks are read in place, the last part block from a copy.
__attribute__((target("avx2,popcnt,pclmul"))) int64_t BlockEndAvx2(std::string_view t, int64_t p) {
  const int64_t n = static_cast<int64_t>(t.size());
  const char open = t[p];
  const char close = open == '{' ? '}' : ']';
  const __m256i vq = _mm256_set1_epi8('"'), vb = _mm256_set1_epi8('\\'), vo = _mm256_set1_epi8(open),
                vc = _mm256_set1_epi8(close);
  BlockState st;
  bool escaped_first = false;
  int64_t base = p;
  int64_t end = -1;
  for (; base + 64 <= n; base += 64) {
    end = BlockStep(t.data() + base, base, vq, vb, vo, vc, st, escaped_first);
    if (end != -1) break;
  }
  if (end == -1 && base < n) {
    char tail[64];
    end = BlockStep(Block64(t, base, tail), base, vq, vb, vo, vc, st, escaped_first);
  }
  if (end == -2) return ScalarBlockEnd(t, base, open, close, st.depth, st.in_string != 0, escaped_first);
  return end;
}
#undef QUORB_JSONW_BLOCK_TARGET

const bool kHasAvx2 = HasBlockVectorInstructions();
#endif

}  // namespace

bool HasBlockVectorInstructions() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

int64_t PortableBlockEnd(std::string_view t, int64_t p) { return BlockEndWith(t, p, Classify16{}); }

int64_t BlockEnd(std::string_view t, int64_t p) {
#if defined(__x86_64__)
  if (kHasAvx2) return BlockEndAvx2(t, p);
#endif
  return PortableBlockEnd(t, p);
}

int64_t TokenEnd(std::string_view t, int64_t p) {
  const int64_t n = static_cast<int64_t>(t.size());
  int64_t i = p + 1;
  while (i < n) {
    const char c = t[i];
    if (IsSpace(c) || c == ',' || c == ']' || c == '}') break;
    ++i;
  }
  return i;
}

Expected<Found> ValueAt(std::string_view t, int64_t p) {
  const char c = t[p];
  switch (c) {
    case '"': {
      const int64_t e = StringEnd(t, p + 1);
      if (e < 0) return Unexpected(ErrMalformedString);
      return Found{t.substr(p + 1, e - p - 1), ValueType::String, p, e + 1};
    }
    case '{':
    case '[': {
      const int64_t e = BlockEnd(t, p);
      if (e < 0) return Unexpected(c == '{' ? ErrMalformedObject : ErrMalformedArray);
      return Found{t.substr(p, e - p), c == '{' ? ValueType::Object : ValueType::Array, p, e};
    }
    default:
      break;
  }
  const int64_t e = TokenEnd(t, p);
  const std::string_view tok = t.substr(p, e - p);
  ValueType type = ValueType::Unknown;
  if (c == '-' || (c >= '0' && c <= '9')) {
    type = ValueType::Number;
  } else if (tok == "true" || tok == "false") {
    type = ValueType::Boolean;
  } else if (tok == "null") {
    type = ValueType::Null;
  }
  if (type == ValueType::Unknown) return Unexpected(ErrUnknownValueType);
  return Found{tok, type, p, e};
}

Expected<int64_t> SkipValue(std::string_view t, int64_t p) {
  const char c = t[p];
  if (c == '"') {
    const int64_t e = StringEnd(t, p + 1);
    if (e < 0) return Unexpected(ErrMalformedString);
    return e + 1;
  }
  if (c == '{' || c == '[') {
    const int64_t e = BlockEnd(t, p);
    if (e < 0) return Unexpected(c == '{' ? ErrMalformedObject : ErrMalformedArray);
    return e;
  }
  auto v = ValueAt(t, p);
  if (!v) return Unexpected(v.error());
  return v->end;
}

}  // namespace quorb::libs::jsonw::internal
