#include "libs/jsonw/plain.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "libs/jsonw/scan.h"
#include "libs/jsonw/walk.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorb::libs::jsonw {

namespace {

using internal::SkipSpace;

// Only bytes a JSON number is written with.
bool NumberBytes(std::string_view token) {
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  }
  return true;
}

#if defined(__x86_64__)

// Bit k of each mask stands for byte k of a 64-byte block.
struct Masks {
  uint64_t quote;
  uint64_t backslash;
  uint64_t open;   // "{" or "["
  uint64_t close;  // "}" or "]"
  uint64_t comma;
  uint64_t colon;
};

// The bytes a block is compared with, set up once per container so that
// the block loop keeps them in registers.
struct ClassBytes {
  __m256i quote;
  __m256i backslash;
  __m256i open;
  __m256i close;
  __m256i comma;
  __m256i colon;
  __m256i bit5;
};

__attribute__((target("avx2"), always_inline)) inline ClassBytes MakeClassBytes() {
  return ClassBytes{_mm256_set1_epi8('"'), _mm256_set1_epi8('\\'), _mm256_set1_epi8('{'), _mm256_set1_epi8('}'),
                    _mm256_set1_epi8(','), _mm256_set1_epi8(':'),  _mm256_set1_epi8(0x20)};
}

// The bytes of the two 32-byte halves `lo` and `hi` that equal the byte of `v`.
__attribute__((target("avx2"), always_inline)) inline uint64_t Equal64(__m256i lo, __m256i hi, __m256i v) {
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)))} |
         (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)))} << 32);
}

// Brackets of both kinds are found with one compare each: setting bit 5
// turns "[" into "{" and "]" into "}", and no other byte into either.
__attribute__((target("avx2"), always_inline)) inline Masks Classify(const char* s, const ClassBytes& c) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
  const __m256i lo5 = _mm256_or_si256(lo, c.bit5);
  const __m256i hi5 = _mm256_or_si256(hi, c.bit5);
  return Masks{Equal64(lo, hi, c.quote),   Equal64(lo, hi, c.backslash), Equal64(lo5, hi5, c.open),
               Equal64(lo5, hi5, c.close), Equal64(lo, hi, c.comma),     Equal64(lo, hi, c.colon)};
}

// Bit k set when an odd number of the bits 0..k of `x` are set.
__attribute__((target("pclmul"))) inline uint64_t PrefixXor(uint64_t x) {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// Whether the string whose opening quote is at `q` starts after "{", "["
// or ",", or after a ":" that follows a string, white space between; `lo`
// is the position of the container's opening bracket. Out of line: the
// block loop meets few such strings.
[[gnu::noinline]] bool StartsPlainly(std::string_view t, int64_t q, int64_t lo) {
  int64_t r = q - 1;
  while (r > lo && internal::IsSpace(t[r])) --r;
  const char c = t[r];
  if (c == '{' || c == '[' || c == ',') return true;
  if (c != ':') return false;
  --r;
  while (r > lo && internal::IsSpace(t[r])) --r;
  return r > lo && t[r] == '"';
}

// For the object or array whose opening bracket is at `p`: the position
// after its closing bracket when the container is plainly formed (see
// PlainObjectEach) and nests at most `max_depth` levels, counting its own
// (a block of 64 bytes that opens more levels than are left is taken for
// too deep, whatever it closes); -1 otherwise, and when it is cut short. Read 64 bytes at a time: escaped
// bytes, then the bytes inside strings, are masked out with bit
// arithmetic; the brackets that remain are checked against a stack of the
// closing bytes their levels need.
__attribute__((target("avx2,popcnt,pclmul"))) int64_t PlainContainerEnd(std::string_view t, int64_t p,
                                                                          int max_depth) {
  const int64_t n = static_cast<int64_t>(t.size());
  const ClassBytes bytes = MakeClassBytes();
  unsigned char closers[kMaxWalkDepth + 1];  // [d]: the byte that closes level d (from 1)
  closers[0] = 0;
  int64_t depth = 0;
  uint64_t escape_carry = 0;  // bit 0: the block's first byte is escaped
  uint64_t in_string = 0;     // all ones while a string runs on from the last block
  uint64_t good_carry = 0;    // bit 0: the last block's last byte may come before a string
  uint64_t quote_carry = 0;   // bit 0: the last block's last byte is a quote
  char tail[64];
  for (int64_t base = p; base < n; base += 64) {
    const char* block = internal::Block64(t, base, tail);
    const Masks m = Classify(block, bytes);
    // A block without a backslash, after one that did not end in an
    // escape (nearly every block), has no escaped byte.
    const uint64_t escaped =
        (m.backslash | escape_carry) == 0 ? 0 : internal::EscapedBytes(m.backslash, escape_carry);
    const uint64_t quotes = m.quote & ~escaped;
    const uint64_t inside = PrefixXor(quotes) ^ in_string;  // opening quotes included, closing ones not
    if ((m.backslash & ~inside) != 0) return -1;
    in_string = static_cast<uint64_t>(-static_cast<int64_t>(inside >> 63));
    // A string starts plainly after "{", "[", "," or a ":" right after a
    // quote; any other start is looked at byte by byte (white space).
    const uint64_t good = m.open | m.comma | (m.colon & ((m.quote << 1) | quote_carry));
    for (uint64_t odd = quotes & inside & ~((good << 1) | good_carry); odd != 0; odd &= odd - 1) {
      if (!StartsPlainly(t, base + std::countr_zero(odd), p)) return -1;
    }
    good_carry = good >> 63;
    quote_carry = m.quote >> 63;
    // Level by level, the closing byte each open bracket needs ("{" + 2 is
    // "}", "[" + 2 is "]"); bit 1 tells an open bracket from a closing one.
    // No branch but the one for the container's end; a block that could
    // open levels past the limit is not taken.
    const uint64_t outside = ~inside;
    const uint64_t opens = m.open & outside;
    const uint64_t closes = m.close & outside;
    if (depth + std::popcount(opens) > max_depth) return -1;
    unsigned mismatch = 0;
    uint64_t marks = opens | closes;
    if (std::popcount(closes) < depth) {
      // Fewer closing brackets than open levels: the container goes on
      // past this block, and the levels need no test for its end.
      for (; marks != 0; marks &= marks - 1) {
        const unsigned c = static_cast<unsigned char>(block[std::countr_zero(marks)]);
        const unsigned open = (c >> 1) & 1;
        mismatch |= (closers[depth] ^ c) & (open - 1);
        closers[depth + 1] = static_cast<unsigned char>(c + 2);
        depth += static_cast<int64_t>(2 * open) - 1;
      }
    } else {
      for (; marks != 0; marks &= marks - 1) {
        const int k = std::countr_zero(marks);
        const unsigned c = static_cast<unsigned char>(block[k]);
        const unsigned open = (c >> 1) & 1;
        mismatch |= (closers[depth] ^ c) & (open - 1);
        closers[depth + 1] = static_cast<unsigned char>(c + 2);
        depth += static_cast<int64_t>(2 * open) - 1;
        if (depth == 0) return mismatch != 0 ? -1 : base + k + 1;
      }
    }
    if (mismatch != 0) return -1;
  }
  return -1;
}

// The bytes among the 32 from `at` that hold a quote with the byte of
// `second` two bytes on.
__attribute__((target("avx2"), always_inline)) inline __m256i QuotedPlaces(const char* at, __m256i quote,
                                                                          __m256i second) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(b, second));
}

// One bit for each of the 32 bytes: its top bit.
__attribute__((target("avx2"), always_inline)) inline uint64_t Bits(__m256i bytes) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
}

// The first 128-byte step from `at` on (steps that end at least two bytes
// before `n`) that holds a quote with the byte `second` two bytes on, or
// the first step that does not fit. Kept apart from the compares of the
// places found, so that the loop keeps its vectors in registers.
__attribute__((target("avx2"), noinline)) size_t NextQuotedStep(const char* s, size_t at, size_t n, char second) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i after = _mm256_set1_epi8(second);
  for (; at + 130 <= n; at += 128) {
    const char* step = s + at;
    const __m256i any = _mm256_or_si256(
        _mm256_or_si256(QuotedPlaces(step, quote, after), QuotedPlaces(step + 32, quote, after)),
        _mm256_or_si256(QuotedPlaces(step + 64, quote, after), QuotedPlaces(step + 96, quote, after)));
    if (!_mm256_testz_si256(any, any)) return at;
  }
  return at;
}

// Whether `quoted` (two bytes or more after its opening quote) starts at
// one of the 64 places from `at`, which lie in `t` with two bytes after
// them.
__attribute__((target("avx2"))) bool QuotedAmong64(std::string_view t, std::string_view quoted, size_t at) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i second = _mm256_set1_epi8(quoted[2]);
  uint64_t found =
      Bits(QuotedPlaces(t.data() + at, quote, second)) | (Bits(QuotedPlaces(t.data() + at + 32, quote, second)) << 32);
  for (; found != 0; found &= found - 1) {
    const size_t k = at + static_cast<size_t>(std::countr_zero(found));
    if (k + quoted.size() <= t.size() && std::memcmp(t.data() + k, quoted.data(), quoted.size()) == 0) return true;
  }
  return false;
}

// HoldsQuotedName for a name of two bytes or more; `quoted` is the name
// between its quotes. 128 bytes are looked at a time, and their places
// compared one by one only when one of them holds a quote and the name's
// first byte two bytes on.
bool HoldsQuotedAvx2(std::string_view t, std::string_view quoted) {
  const size_t n = t.size();
  const size_t m = quoted.size();
  if (n < m) return false;
  size_t at = 0;
  for (;;) {
    at = NextQuotedStep(t.data(), at, n, quoted[2]);
    if (at + 130 > n) break;
    if (QuotedAmong64(t, quoted, at) || QuotedAmong64(t, quoted, at + 64)) return true;
    at += 128;
  }
  for (; at + 66 <= n; at += 64) {
    if (QuotedAmong64(t, quoted, at)) return true;
  }
  for (; at + m <= n; ++at) {
    if (t[at] == '"' && std::memcmp(t.data() + at, quoted.data(), m) == 0) return true;
  }
  return false;
}

const bool kHasVectorReading = internal::HasBlockVectorInstructions();

#endif

}  // namespace

bool HoldsQuotedName(std::string_view text, std::string_view name) {
  // The quoted name, built on the stack for the names callers ask about.
  char buffer[64];
  if (name.size() < 2 || name.size() + 2 > sizeof buffer) {
    std::string quoted = "\"";
    quoted.append(name).append("\"");
    return text.find(quoted) != std::string_view::npos;
  }
  buffer[0] = '"';
  std::memcpy(buffer + 1, name.data(), name.size());
  buffer[name.size() + 1] = '"';
  const std::string_view quoted(buffer, name.size() + 2);
#if defined(__x86_64__)
  if (kHasVectorReading) return HoldsQuotedAvx2(text, quoted);
#endif
  // Found by the name's second byte, which few texts hold where a quote
  // stands two bytes before; past a few dozen of them the rest of the
  // text is searched as a whole.
  constexpr size_t kMaxCandidates = 64;
  for (size_t from = 2, candidates = 0; from < text.size(); ++candidates) {
    if (candidates == kMaxCandidates) return text.substr(from - 2).find(quoted) != std::string_view::npos;
    const void* hit = std::memchr(text.data() + from, quoted[2], text.size() - from);
    if (hit == nullptr) return false;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (text.substr(at - 2, quoted.size()) == quoted) return true;
    from = at + 1;
  }
  return false;
}

bool PlainObjectEach(std::string_view text, MemberRef fn) {
#if defined(__x86_64__)
  if (!kHasVectorReading) return false;
  const int64_t n = static_cast<int64_t>(text.size());
  const int64_t open = SkipSpace(text, 0);
  if (open >= n || text[open] != '{') return false;
  int64_t q = SkipSpace(text, open + 1);
  int64_t end = 0;
  if (q < n && text[q] == '}') {
    end = q + 1;
  } else {
    // Member by member as ObjectEach reads them.
    for (;;) {
      if (q >= n || text[q] != '"') return false;
      const int64_t name_end = internal::StringEnd(text, q + 1);
      if (name_end < 0) return false;
      const int64_t colon = SkipSpace(text, name_end + 1);
      if (colon >= n || text[colon] != ':') return false;
      const int64_t v = SkipSpace(text, colon + 1);
      if (v >= n) return false;
      Found value;
      if (text[v] == '{' || text[v] == '[') {
        // The outer object is one level of the walk's depth.
        const int64_t e = PlainContainerEnd(text, v, kMaxWalkDepth - 2);
        if (e < 0) return false;
        value = Found{text.substr(v, e - v), text[v] == '{' ? ValueType::Object : ValueType::Array, v, e};
      } else {
        Expected<Found> found = internal::ValueAt(text, v);
        if (!found || (found->type == ValueType::Number && !NumberBytes(found->value))) return false;
        value = *found;
      }
      if (!fn(text.substr(q + 1, name_end - q - 1), value)) return false;
      q = SkipSpace(text, value.end);
      if (q >= n) return false;
      if (text[q] == '}') {
        end = q + 1;
        break;
      }
      if (text[q] != ',') return false;
      q = SkipSpace(text, q + 1);
    }
  }
  return SkipSpace(text, end) == n;
#else
  (void)text;
  (void)fn;
  return false;
#endif
}

}  // namespace quorb::libs::jsonw
