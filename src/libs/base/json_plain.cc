#include "libs/base/json_plain.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorb::libs::base::internal {
namespace {

enum class PlainKind : uint8_t { kBeginObject, kEndObject, kBeginArray, kEndArray, kKey, kString, kInt, kTrue, kFalse, kNull };

struct PlainToken {
  PlainKind kind;
  bool escaped;    // a key or string holding escapes
  uint32_t begin;  // a key's or string's bytes between the quotes
  uint32_t end;
  int64_t integer;
};

constexpr int kMaxPlainDepth = 16;

// Checks a text whole and lists its tokens; false for anything not plain.
class PlainTokenizer {
 public:
  PlainTokenizer(std::string_view text, char* out) : s_(text), out_(out) {}

  bool Run() {
    enum class State { kValue, kValueOrEnd, kKey, kKeyOrEnd, kAfter };
    State state = State::kValue;
    uint32_t objects = 0;  // bit d: the container at depth d is an object
    int depth = 0;
    const size_t n = s_.size();
    for (;;) {
      SkipSpace();
      if (state == State::kAfter) {
        if (depth == 0) return i_ == n;
        if (i_ == n) return false;
        const bool object = ((objects >> (depth - 1)) & 1u) != 0;
        const char c = s_[i_];
        if (c == ',') {
          ++i_;
          state = object ? State::kKey : State::kValue;
          continue;
        }
        if (c != (object ? '}' : ']')) return false;
        ++i_;
        --depth;
        if (!Add(object ? PlainKind::kEndObject : PlainKind::kEndArray)) return false;
        continue;
      }
      if (i_ == n) return false;
      const char c = s_[i_];
      if ((state == State::kKeyOrEnd && c == '}') || (state == State::kValueOrEnd && c == ']')) {
        ++i_;
        --depth;
        if (!Add(c == '}' ? PlainKind::kEndObject : PlainKind::kEndArray)) return false;
        state = State::kAfter;
        continue;
      }
      if (state == State::kKey || state == State::kKeyOrEnd) {
        if (c != '"' || !String(PlainKind::kKey)) return false;
        SkipSpace();
        if (i_ == n || s_[i_] != ':') return false;
        ++i_;
        state = State::kValue;
        continue;
      }
      switch (c) {
        case '{':
        case '[':
          if (depth == kMaxPlainDepth) return false;
          if (c == '{') {
            objects |= 1u << depth;
          } else {
            objects &= ~(1u << depth);
          }
          ++depth;
          ++i_;
          if (!Add(c == '{' ? PlainKind::kBeginObject : PlainKind::kBeginArray)) return false;
          state = c == '{' ? State::kKeyOrEnd : State::kValueOrEnd;
          continue;
        case '"':
          if (!String(PlainKind::kString)) return false;
          break;
        case 't':
          if (!Literal("true", PlainKind::kTrue)) return false;
          break;
        case 'f':
          if (!Literal("false", PlainKind::kFalse)) return false;
          break;
        case 'n':
          if (!Literal("null", PlainKind::kNull)) return false;
          break;
        default:
          if (!Integer()) return false;
          break;
      }
      state = State::kAfter;
    }
  }

  const PlainToken* begin() const { return tokens_.data(); }
  const PlainToken* end() const { return tokens_.data() + count_; }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }

  bool Add(PlainKind kind, uint32_t begin = 0, uint32_t end = 0, bool escaped = false, int64_t integer = 0) {
    if (count_ == tokens_.size()) return false;
    tokens_[count_++] = PlainToken{kind, escaped, begin, end, integer};
    return true;
  }

  bool Literal(std::string_view word, PlainKind kind) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return Add(kind);
  }

  // An integer of at most 18 digits, without fraction or exponent (the
  // state after it refuses a following '.', 'e' or 'E').
  bool Integer() {
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    const size_t digits = i_;
    int64_t value = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (i_ - digits == 18) return false;
      value = value * 10 + (s_[i_] - '0');
      ++i_;
    }
    const size_t count = i_ - digits;
    if (count == 0 || (count > 1 && s_[digits] == '0')) return false;
    if (negative && value == 0) return false;  // "-0" reads as floating point
    return Add(PlainKind::kInt, 0, 0, false, negative ? -value : value);
  }

  // A string from its opening quote; refuses \u escapes, control
  // characters and bytes beyond ASCII. A string with escapes is unescaped
  // into `out_` as it is scanned: from its first escape on, every block
  // read is also written there, so that unescaping costs a store a block.
  bool String(PlainKind kind) {
    const size_t n = s_.size();
    const char* p = s_.data();
    ++i_;
    const size_t begin = i_;
    Scan<false>(p, n, nullptr);
    if (i_ == n) return false;
    if (p[i_] == '"') return Add(kind, static_cast<uint32_t>(begin), static_cast<uint32_t>(i_++), false);
    // Copy mode: the unescaped string goes to out_ from `start`.
    const size_t start = out_used_;
    char* d = out_ + start;
    std::memcpy(d, p + begin, i_ - begin);
    d += i_ - begin;
    for (;;) {
      if (i_ == n || p[i_] != '\\' || i_ + 1 == n) return false;
      char c = p[i_ + 1];
      switch (c) {
        case '"':
        case '\\':
        case '/':
          break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        default:
          return false;
      }
      *d++ = c;
      i_ += 2;
      d = Scan<true>(p, n, d);
      if (i_ == n) return false;
      if (p[i_] == '"') break;
    }
    ++i_;
    out_used_ = static_cast<size_t>(d - out_);
    return Add(kind, static_cast<uint32_t>(start), static_cast<uint32_t>(out_used_), true);
  }

  // Moves i_ to the next '"', '\\', control byte or byte beyond ASCII (or
  // the end), copying what it passes to `d` when kCopy; returns the
  // advanced `d`. Blocks may be written past the copied bytes: out_ has 16
  // spare bytes.
  template <bool kCopy>
  [[gnu::always_inline]] char* Scan(const char* p, size_t n, char* d) {
#if defined(__SSE2__)
    while (i_ + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i_));
      if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      // Bytes below 0x20 and from 0x80 up are both below 0x20 as signed.
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        const auto k = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i_ += k;
        return kCopy ? d + k : d;
      }
      i_ += 16;
      if constexpr (kCopy) d += 16;
    }
#endif
    while (i_ < n) {
      const auto c = static_cast<unsigned char>(p[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      if constexpr (kCopy) *d++ = static_cast<char>(c);
      ++i_;
    }
    return d;
  }

  std::string_view s_;
  char* out_;  // unescaped strings; room for the text and 16 bytes
  size_t out_used_ = 0;
  size_t i_ = 0;
  std::array<PlainToken, kMaxPlainJsonTokens> tokens_;
  size_t count_ = 0;
};

// The bytes of a key or string token: in the text, or in the unescaped
// strings.
std::string_view PlainText(std::string_view text, const char* out, const PlainToken& t) {
  if (t.escaped) return std::string_view(out + t.begin, t.end - t.begin);
  return text.substr(t.begin, t.end - t.begin);
}

}  // namespace

bool ReadPlainJsonViews(std::string_view text, JsonViewEvents& handler) {
  if (text.size() > kMaxPlainJsonBytes) return false;
  // Unescaped strings are never longer than the text.
  thread_local std::string unescaped;
  if (unescaped.size() < text.size() + 16) unescaped.resize(std::max<size_t>(text.size() + 16, 1024));
  PlainTokenizer tokens(text, unescaped.data());
  if (!tokens.Run()) return false;
  const char* out = unescaped.data();
  for (const PlainToken& t : tokens) {
    switch (t.kind) {
      case PlainKind::kBeginObject: handler.BeginObject(); break;
      case PlainKind::kEndObject: handler.EndObject(); break;
      case PlainKind::kBeginArray: handler.BeginArray(); break;
      case PlainKind::kEndArray: handler.EndArray(); break;
      case PlainKind::kKey: handler.Key(PlainText(text, out, t)); break;
      case PlainKind::kString: handler.String(PlainText(text, out, t)); break;
      case PlainKind::kInt: handler.Number(static_cast<double>(t.integer), t.integer); break;
      case PlainKind::kTrue: handler.Bool(true); break;
      case PlainKind::kFalse: handler.Bool(false); break;
      case PlainKind::kNull: handler.Null(); break;
    }
  }
  return true;
}

}  // namespace quorb::libs::base::internal
