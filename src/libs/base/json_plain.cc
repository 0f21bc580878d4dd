#include "libs/base/json_plain.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "libs/base/json_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorb::libs::base::internal {
namespace {

enum class PlainKind : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,
  kString,
  kInt,
  kTrue,
  kFalse,
  kNull
};

// A token. A key's or string's bytes are [begin, end) of the text, or of
// the unescaped strings when it held escapes; an integer's value is held
// in the two halves.
struct PlainToken {
  uint32_t begin;
  uint32_t end;
  PlainKind kind;
  bool escaped;

  static PlainToken Mark(PlainKind kind) { return PlainToken{0, 0, kind, false}; }
  static PlainToken Bytes(PlainKind kind, size_t begin, size_t end, bool escaped) {
    return PlainToken{static_cast<uint32_t>(begin), static_cast<uint32_t>(end), kind, escaped};
  }
  static PlainToken Int(int64_t value) {
    const auto bits = static_cast<uint64_t>(value);
    return PlainToken{static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32), PlainKind::kInt, false};
  }
  int64_t Integer() const { return static_cast<int64_t>((static_cast<uint64_t>(end) << 32) | begin); }
};

constexpr int kMaxPlainDepth = 16;

// The text is read from a copy followed by kPadding zero bytes: a zero
// byte is refused wherever it stands (outside strings it is no JSON, in a
// string a control character), so the reading meets the copy's end as it
// meets any other refused byte and checks no bounds. Strings are read a
// block at a time (up to kPadding bytes), every byte copied, unescaped, to
// the output as it goes; a string's place in the output is never further
// along than its place in the text, so the output needs the text's length
// and kPadding bytes for the last block's copy.
constexpr size_t kPadding = 32;

#if defined(__SSE2__)
// Sixteen bytes at `s` copied to `d`; the mask of those that end a run of
// a string's plain bytes (a quote, a backslash, a control character or a
// byte beyond ASCII).
struct Block16 {
  static constexpr size_t kWidth = 16;
  static uint32_t CopyStops(const char* s, char* d) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    // Bytes below 0x20 and from 0x80 up are both below 0x20 as signed.
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return static_cast<uint32_t>(_mm_movemask_epi8(stops));
  }
};
#endif

#if defined(__x86_64__)
// The same for thirty-two bytes, on processors with AVX2 (inlined only
// into functions compiled for them).
struct Block32 {
  static constexpr size_t kWidth = 32;
  __attribute__((target("avx2"))) static uint32_t CopyStops(const char* s, char* d) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
    const __m256i stops = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                                          _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                                          _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
    return static_cast<uint32_t>(_mm256_movemask_epi8(stops));
  }
};
#endif

#if !defined(__SSE2__)
// One byte at a time, where there are no vector instructions.
struct Block1 {
  static constexpr size_t kWidth = 1;
  static uint32_t CopyStops(const char* s, char* d) {
    const auto c = static_cast<unsigned char>(*d = *s);
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x80 ? 1 : 0;
  }
};
#endif

// Checks a padded text whole and lists its tokens; false for anything not
// plain. Block reads the strings.
template <class Block>
class PlainTokenizer {
 public:
  // `text`: n bytes followed by kPadding zero bytes; `out`: room for n +
  // kPadding bytes of unescaped strings.
  PlainTokenizer(const char* text, size_t n, char* out, PlainToken* tokens)
      : text_(text), end_(text + n), out_(out), o_(out), tokens_(tokens), t_(tokens) {}

  // The tokens' end, or null for a text that is not plain.
  [[gnu::always_inline]] PlainToken* Run() {
    uint32_t objects = 0;  // bit d: the container at depth d is an object
    int depth = 0;
    const char* p = text_;
    for (;;) {
      // A value, or the end of the list that was just opened.
      p = SkipSpace(p);
      const char c = *p;
      switch (c) {
        case '{':
        case '[': {
          const bool object = c == '{';
          if (depth == kMaxPlainDepth) return nullptr;
          objects = object ? objects | (1u << depth) : objects & ~(1u << depth);
          ++depth;
          if (!Add(PlainToken::Mark(object ? PlainKind::kBeginObject : PlainKind::kBeginArray)))
            return nullptr;
          p = SkipSpace(p + 1);
          if (*p != (object ? '}' : ']')) {
            if (object && (p = Key(p)) == nullptr) return nullptr;
            continue;
          }
          break;  // closed at once, below
        }
        case '"':
          if ((p = String(p, PlainKind::kString)) == nullptr) return nullptr;
          break;
        case 't':
          if ((p = Literal(p, "true", PlainKind::kTrue)) == nullptr) return nullptr;
          break;
        case 'f':
          if ((p = Literal(p, "false", PlainKind::kFalse)) == nullptr) return nullptr;
          break;
        case 'n':
          if ((p = Literal(p, "null", PlainKind::kNull)) == nullptr) return nullptr;
          break;
        default:
          if ((p = Integer(p)) == nullptr) return nullptr;
          break;
      }
      // After a value, or at the closing bracket of an empty container:
      // containers close until a comma leads to the next value.
      for (;;) {
        p = SkipSpace(p);
        if (depth == 0) return p == end_ ? t_ : nullptr;
        const bool object = ((objects >> (depth - 1)) & 1u) != 0;
        if (*p == (object ? '}' : ']')) {
          ++p;
          --depth;
          if (!Add(PlainToken::Mark(object ? PlainKind::kEndObject : PlainKind::kEndArray))) return nullptr;
          continue;
        }
        if (*p != ',') return nullptr;
        ++p;
        if (object && (p = Key(SkipSpace(p))) == nullptr) return nullptr;
        break;
      }
    }
  }

  const char* out() const { return out_; }

 private:
  static const char* SkipSpace(const char* p) {
    while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
    return p;
  }

  bool Add(const PlainToken& t) {
    if (t_ == tokens_ + kMaxPlainJsonTokens) return false;
    *t_++ = t;
    return true;
  }

  // A key at `p` and its colon; the byte after the colon, or null.
  [[gnu::always_inline]] const char* Key(const char* p) {
    if (*p != '"' || (p = String(p, PlainKind::kKey)) == nullptr) return nullptr;
    p = SkipSpace(p);
    return *p == ':' ? p + 1 : nullptr;
  }

  template <size_t N>
  const char* Literal(const char* p, const char (&word)[N], PlainKind kind) {
    // The padding holds no letter: a word cut short by the end differs.
    if (std::memcmp(p, word, N - 1) != 0 || !Add(PlainToken::Mark(kind))) return nullptr;
    return p + N - 1;
  }

  // An integer of at most 18 digits, without fraction or exponent (what
  // follows refuses a '.', 'e' or 'E').
  const char* Integer(const char* p) {
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* digits = p;
    int64_t value = 0;
    while (static_cast<unsigned char>(*p - '0') < 10) {
      if (p - digits == 18) return nullptr;
      value = value * 10 + (*p - '0');
      ++p;
    }
    const auto count = p - digits;
    if (count == 0 || (count > 1 && *digits == '0')) return nullptr;
    if (negative && value == 0) return nullptr;  // "-0" reads as floating point
    return Add(PlainToken::Int(negative ? -value : value)) ? p : nullptr;
  }

  // A string from its opening quote at `p`; the byte after its closing
  // quote, or null. Refuses \u escapes, control characters and bytes
  // beyond ASCII. The string's bytes are copied to the output, unescaped,
  // while it is scanned: each block is copied whole, the mask of its
  // bytes that end a plain run tells where the run ends; at an escape its
  // byte is written and the scan goes on after it. The copy is kept only
  // for a string that held escapes; the others are read in the text.
  [[gnu::always_inline]] const char* String(const char* p, PlainKind kind) {
    const char* const begin = p + 1;
    const char* s = begin;
    char* d = o_;
    bool escaped = false;
    for (;;) {
      uint32_t stops;
      while ((stops = Block::CopyStops(s, d)) == 0) {
        s += Block::kWidth;
        d += Block::kWidth;
      }
      const auto k = static_cast<size_t>(__builtin_ctz(stops));
      s += k;
      d += k;
      if (*s == '"') break;
      // A backslash as the text's last byte meets the padding's zero.
      if (*s != '\\') return nullptr;
      const char c = kUnescaped[static_cast<unsigned char>(s[1])];
      if (c == 0) return nullptr;
      *d++ = c;
      s += 2;
      escaped = true;
    }
    PlainToken t = PlainToken::Bytes(kind, begin - text_, s - text_, false);
    if (escaped) {
      t = PlainToken::Bytes(kind, o_ - out_, d - out_, true);
      o_ = d;
    }
    return Add(t) ? s + 1 : nullptr;
  }

  const char* const text_;
  const char* const end_;
  char* const out_;
  char* o_;  // the next unescaped string's place
  PlainToken* const tokens_;
  PlainToken* t_;  // the next token's place
};

// The bytes of a key or string token: in the text, or in the unescaped
// strings.
std::string_view PlainText(std::string_view text, const char* out, const PlainToken& t) {
  return std::string_view((t.escaped ? out : text.data()) + t.begin, t.end - t.begin);
}

// Storage for one reading: the padded copy of the text, the unescaped
// strings and the tokens.
struct PlainScratch {
  std::string bytes;
  std::array<PlainToken, kMaxPlainJsonTokens> tokens;
};

// Tokenizes the padded copy `text` (n bytes) with Block reading strings.
template <class Block>
[[gnu::always_inline]] inline PlainToken* Tokenize(const char* text, size_t n, char* out,
                                                   PlainToken* tokens) {
  return PlainTokenizer<Block>(text, n, out, tokens).Run();
}

PlainToken* TokenizePortable(const char* text, size_t n, char* out, PlainToken* tokens) {
#if defined(__SSE2__)
  return Tokenize<Block16>(text, n, out, tokens);
#else
  return Tokenize<Block1>(text, n, out, tokens);
#endif
}

using Tokenizer = PlainToken* (*)(const char* text, size_t n, char* out, PlainToken* tokens);

#if defined(__x86_64__)
__attribute__((target("avx2"))) PlainToken* TokenizeAvx2(const char* text, size_t n, char* out,
                                                         PlainToken* tokens) {
  return Tokenize<Block32>(text, n, out, tokens);
}

Tokenizer BestTokenizer() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? TokenizeAvx2 : TokenizePortable;
}
const Tokenizer kTokenize = BestTokenizer();
#else
const Tokenizer kTokenize = TokenizePortable;
#endif

bool ReadPlain(std::string_view text, JsonViewEvents& handler, Tokenizer tokenize) {
  if (text.size() > kMaxPlainJsonBytes) return false;
  thread_local PlainScratch scratch;
  // The padded text, then the unescaped strings (never longer than the
  // text) and the last block's copy.
  const size_t n = text.size();
  if (scratch.bytes.size() < 2 * (n + kPadding))
    scratch.bytes.resize(std::max<size_t>(2 * (n + kPadding), 2048));
  char* const padded = scratch.bytes.data();
  std::copy(text.begin(), text.end(), padded);
  std::memset(padded + n, 0, kPadding);
  char* const out = padded + n + kPadding;
  const PlainToken* const end = tokenize(padded, n, out, scratch.tokens.data());
  if (end == nullptr) return false;
  for (const PlainToken* t = scratch.tokens.data(); t != end; ++t) {
    switch (t->kind) {
      case PlainKind::kBeginObject:
        handler.BeginObject();
        break;
      case PlainKind::kEndObject:
        handler.EndObject();
        break;
      case PlainKind::kBeginArray:
        handler.BeginArray();
        break;
      case PlainKind::kEndArray:
        handler.EndArray();
        break;
      case PlainKind::kKey:
        handler.Key(PlainText(text, out, *t));
        break;
      case PlainKind::kString:
        handler.String(PlainText(text, out, *t));
        break;
      case PlainKind::kInt:
        handler.Number(static_cast<double>(t->Integer()), t->Integer());
        break;
      case PlainKind::kTrue:
        handler.Bool(true);
        break;
      case PlainKind::kFalse:
        handler.Bool(false);
        break;
      case PlainKind::kNull:
        handler.Null();
        break;
    }
  }
  return true;
}

}  // namespace

bool ReadPlainJsonViews(std::string_view text, JsonViewEvents& handler) {
  return ReadPlain(text, handler, kTokenize);
}

bool ReadPlainJsonViewsPortable(std::string_view text, JsonViewEvents& handler) {
  return ReadPlain(text, handler, TokenizePortable);
}

}  // namespace quorb::libs::base::internal
