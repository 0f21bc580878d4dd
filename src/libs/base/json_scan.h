// Internal to the base package: a validating, event-driven JSON scanner.
//
// The scanner reads one JSON text and reports what it finds to a handler
// (begin/end of containers, keys, scalars). It keeps its own stack, so deep
// input costs heap, not call stack, and it refuses nesting deeper than
// `kMaxJsonDepth`. Its errors name what is wrong and the byte offset where
// it was found.
//
// Strings are decoded as the common standard decoder does: escapes are
// resolved, a byte that is not part of valid UTF-8 and an unpaired UTF-16
// surrogate escape each become U+FFFD. Numbers are 64-bit floating point;
// integer literals that fit a signed 64-bit integer are also given exactly.
#ifndef QUORB_LIBS_BASE_JSON_SCAN_H_
#define QUORB_LIBS_BASE_JSON_SCAN_H_

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libs/base/json_value.h"
#include "libs/base/utf8.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::base::internal {

// Describes a byte for an error text: 'x' for printable ASCII, otherwise
// its hex escape ('\x01').
inline std::string DescribeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

#if defined(__SSE2__)
// The bytes of a block of sixteen that end a run of plain bytes: a
// quote, a backslash, and every byte below 0x20 or from 0x80 on (the bytes
// below 0x20 as signed bytes), one bit each.
inline uint32_t SpecialBytes(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i other = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), other)));
}
#endif

// Where the run of bytes that a string copies as they are (printable ASCII
// other than '"' and '\\') starting at `pos` ends, read sixteen bytes at a
// time (with SSE2), then a word of eight: the first other byte, or the
// start of the last few bytes of `s` (fewer than eight), which the caller
// reads one by one.
inline size_t PlainWordsEnd(std::string_view s, size_t pos) {
#if defined(__SSE2__)
  while (pos + 16 <= s.size()) {
    const uint32_t special = SpecialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos)));
    if (special != 0) return pos + static_cast<size_t>(std::countr_zero(special));
    pos += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (pos + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    // A byte's high bit: set in the byte (0x80 and above), or set by
    // subtracting from it with the byte below 0x20, or equal to 0 after the
    // xor (the quote or the backslash). A borrow only reaches the bytes
    // above one that matched, so no word with a match goes unseen.
    const uint64_t special =
        (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
    if (special != 0) {
      // The lowest byte marked is one that matched (a borrow only marks
      // bytes above it); on a big-endian machine the caller finds it.
      if constexpr (std::endian::native == std::endian::little) pos += std::countr_zero(special) >> 3;
      return pos;
    }
    pos += 8;
  }
  return pos;
}

// Where the string whose contents from `pos` on end, `pos` being no byte
// that a backslash before it escapes: the index of its closing quote (a
// quote after an even run of backslashes, each pair being one escape), or
// the size of `s` when none closes it. The bytes are not checked.
inline size_t QuotedStringEnd(std::string_view s, size_t pos) {
  const char* const d = s.data();
  const size_t n = s.size();
  const size_t from = pos;
  for (;;) {
#if defined(__SSE2__)
    // Sixty-four bytes at a time while no quote is among them, then
    // sixteen.
    const __m128i quote = _mm_set1_epi8('"');
    while (pos + 64 <= n) {
      const auto at = [&](size_t k) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos + k)), quote);
      };
      const __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(16)), _mm_or_si128(at(32), at(48)));
      if (_mm_movemask_epi8(any) != 0) break;
      pos += 64;
    }
    while (pos + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
      const auto quotes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      if (quotes != 0) {
        pos += static_cast<size_t>(std::countr_zero(quotes));
        break;
      }
      pos += 16;
    }
#endif
    while (pos < n && d[pos] != '"') ++pos;
    if (pos >= n) return n;
    size_t backslashes = 0;
    while (pos - backslashes > from && d[pos - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return pos;
    ++pos;
  }
}

// What each byte after a backslash stands for, for the escapes of two
// bytes; 0 for the others ('u' and bad escapes).
inline constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Whether a string copies byte `c` as it is: printable ASCII other than '"'
// and '\\'.
inline bool IsPlain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// The UTF-8 form of a code point (at most U+10FFFF, no surrogate) written
// at `out`; its length.
inline size_t PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Whether an out-of-range number literal is too small (rather than too large)
// for a double: the decimal exponent of its first significant digit is
// negative.
inline bool NumberUnderflows(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  bool significant = false;
  int64_t int_digits = 0;  // significant digits before the point
  int64_t frac_zeros = 0;  // zeros after the point before the first significant digit
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (significant || lit[i] != '0') {
      significant = true;
      ++int_digits;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (significant) continue;
      if (lit[i] == '0') {
        ++frac_zeros;
      } else {
        significant = true;
      }
    }
  }
  if (!significant) return true;
  int64_t exp = 0;
  if (i < lit.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (lit[i] == '+' || lit[i] == '-') negative = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (negative) exp = -exp;
  }
  const int64_t magnitude = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
  return magnitude + exp < 0;
}

// Whether a JSON number literal is too large for a double, which the
// readers refuse ("number ... out of range"); one too small reads as zero.
inline bool NumberPastDouble(std::string_view lit) {
  double d = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  return r.ec == std::errc::result_out_of_range && !NumberUnderflows(lit);
}

// Handler interface (duck-typed):
//   void BeginObject(); void EndObject(); void BeginArray(); void EndArray();
//   void Key(std::string&& key);
//   void String(std::string&& s);
//   void Number(std::string_view literal, double value, std::optional<int64_t> exact);
//   void Bool(bool b); void Null();
// A handler that also has KeyView(std::string_view) and
// StringView(std::string_view) is given a string that decodes to its own
// bytes (no escape, no byte to mend) as a view of the text, valid during
// the call, rather than as a copy.
template <class Handler>
class JsonScanner {
  static constexpr bool kViews = requires(Handler& h, std::string_view v) {
    h.KeyView(v);
    h.StringView(v);
  };

 public:
  JsonScanner(std::string_view text, Handler& handler) : s_(text), h_(handler) {}

  Error Run() {
    enum class State { kValue, kValueOrEnd, kKey, kKeyOrEnd, kAfterValue };
    State state = State::kValue;
    for (;;) {
      SkipSpace();
      const bool eof = pos_ >= s_.size();
      const unsigned char c = eof ? 0 : static_cast<unsigned char>(s_[pos_]);
      switch (state) {
        case State::kValueOrEnd:
          if (!eof && c == ']') {
            ++pos_;
            stack_.pop_back();
            h_.EndArray();
            state = State::kAfterValue;
            continue;
          }
          [[fallthrough]];
        case State::kValue:
          if (eof) return EndError();
          if (c == '{' || c == '[') {
            if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
              return Fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
            }
            ++pos_;
            if (c == '{') {
              stack_.push_back(true);
              h_.BeginObject();
              state = State::kKeyOrEnd;
            } else {
              stack_.push_back(false);
              h_.BeginArray();
              state = State::kValueOrEnd;
            }
            continue;
          }
          if (Error err = Scalar(c)) return err;
          state = State::kAfterValue;
          continue;
        case State::kKeyOrEnd:
          if (!eof && c == '}') {
            ++pos_;
            stack_.pop_back();
            h_.EndObject();
            state = State::kAfterValue;
            continue;
          }
          [[fallthrough]];
        case State::kKey: {
          if (eof) return EndError();
          if (c != '"') return Invalid(c, "looking for beginning of object key string");
          std::string key;
          std::string_view view;
          if (Error err = ReadString(key, kViews ? &view : nullptr)) return err;
          SkipSpace();
          if (pos_ >= s_.size()) return EndError();
          if (s_[pos_] != ':') return Invalid(static_cast<unsigned char>(s_[pos_]), "after object key");
          ++pos_;
          if constexpr (kViews) {
            if (view.data() != nullptr) {
              h_.KeyView(view);
              state = State::kValue;
              continue;
            }
          }
          h_.Key(std::move(key));
          state = State::kValue;
          continue;
        }
        case State::kAfterValue:
          if (stack_.empty()) {
            if (eof) return Error();
            return Invalid(c, "after top-level value");
          }
          if (eof) return EndError();
          if (stack_.back()) {
            if (c == ',') {
              ++pos_;
              state = State::kKey;
            } else if (c == '}') {
              ++pos_;
              stack_.pop_back();
              h_.EndObject();
            } else {
              return Invalid(c, "after object key:value pair");
            }
          } else {
            if (c == ',') {
              ++pos_;
              state = State::kValue;
            } else if (c == ']') {
              ++pos_;
              stack_.pop_back();
              h_.EndArray();
            } else {
              return Invalid(c, "after array element");
            }
          }
          continue;
      }
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Error Fail(std::string_view what) const { return Fail(what, pos_); }
  static Error Fail(std::string_view what, size_t at) {
    return pkgerrors::Errorf("json: {} at offset {}", what, at);
  }
  Error EndError() const { return Fail("unexpected end of JSON input", s_.size()); }
  Error Invalid(unsigned char c, std::string_view context) const {
    return Fail(fmt::format("invalid character {} {}", DescribeByte(c), context));
  }

  Error Scalar(unsigned char c) {
    if (c == '"') {
      std::string s;
      std::string_view view;
      if (Error err = ReadString(s, kViews ? &view : nullptr)) return err;
      if constexpr (kViews) {
        if (view.data() != nullptr) {
          h_.StringView(view);
          return Error();
        }
      }
      h_.String(std::move(s));
      return Error();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
    if (c == 't') return ReadLiteral("true", [&] { h_.Bool(true); });
    if (c == 'f') return ReadLiteral("false", [&] { h_.Bool(false); });
    if (c == 'n') return ReadLiteral("null", [&] { h_.Null(); });
    return Invalid(c, "looking for beginning of value");
  }

  template <class Emit>
  Error ReadLiteral(std::string_view word, Emit emit) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (pos_ + k >= s_.size()) return EndError();
      if (s_[pos_ + k] != word[k]) {
        pos_ += k;
        return Invalid(static_cast<unsigned char>(s_[pos_]),
                       fmt::format("in literal {} (expecting '{}')", word, word[k]));
      }
    }
    pos_ += word.size();
    emit();
    return Error();
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  Error ReadNumber() {
    const size_t start = pos_;
    bool integral = true;
    auto digits = [&](std::string_view context) -> Error {
      if (pos_ >= s_.size()) return EndError();
      if (!IsDigit(s_[pos_])) return Invalid(static_cast<unsigned char>(s_[pos_]), context);
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      return Error();
    };
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return EndError();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (Error err = digits("in numeric literal")) {
      return err;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (Error err = digits("after decimal point in numeric literal")) return err;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (Error err = digits("in exponent of numeric literal")) return err;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    std::optional<int64_t> exact;
    if (integral) {
      int64_t i = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) exact = i;
    }
    double d = 0;
    if (exact) {
      d = static_cast<double>(*exact);
    } else {
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
      if (r.ec == std::errc::result_out_of_range) {
        if (!NumberUnderflows(lit)) return Fail(fmt::format("number {} out of range", lit), start);
        d = lit[0] == '-' ? -0.0 : 0.0;
      }
    }
    h_.Number(lit, d, exact);
    return Error();
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at pos_ (after "\u"); -1 with *err set on failure.
  int32_t ReadHex4(Error* err) {
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) {
        *err = EndError();
        return -1;
      }
      const int h = HexValue(s_[pos_]);
      if (h < 0) {
        *err = Invalid(static_cast<unsigned char>(s_[pos_]), "in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
      ++pos_;
    }
    return v;
  }

  // Reads the string starting at the opening quote at pos_ into `out`;
  // with `view` given, a string whose decoding is its own bytes (valid
  // UTF-8 without escapes) is set there as a view of the text instead,
  // `out` left empty.
  Error ReadString(std::string& out, std::string_view* view = nullptr) {
    ++pos_;
    const size_t start = pos_;
    // The bytes that decode to themselves: printable ASCII and valid
    // UTF-8 sequences.
    unsigned char c;
    for (;;) {
      pos_ = PlainWordsEnd(s_, pos_);
      if (pos_ >= s_.size()) return EndError();
      c = static_cast<unsigned char>(s_[pos_]);
      if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
        ++pos_;
        continue;
      }
      if (c >= 0x80) {
        const size_t len = Utf8SequenceLength(s_, pos_);
        if (len != 0) {
          pos_ += len;
          continue;
        }
      }
      break;
    }
    if (c == '"') {
      if (view != nullptr) {
        *view = std::string_view(s_.data() + start, pos_ - start);
      } else {
        out.assign(s_.data() + start, pos_ - start);
      }
      ++pos_;
      return Error();
    }
    if (c < 0x20) return Invalid(c, "in string literal");
    return DecodeString(out, start);
  }

  // The rest of ReadString from the first byte that does not decode to
  // itself (an escape, or a byte that is no valid UTF-8) at pos_, the
  // string's contents starting at `start`. The decoded bytes are written
  // into `out` sized once for the string as written (found first: escapes
  // only shrink it, and a byte mended to U+FFFD makes room for itself),
  // runs of plain bytes sixteen at a time where the processor allows.
  Error DecodeString(std::string& out, size_t start) {
    const char* const d = s_.data();
    const size_t n = s_.size();
    size_t r = pos_;
    out.resize(QuotedStringEnd(s_, r) - start + kDecodeSlack);
    std::memcpy(out.data(), d + start, r - start);
    char* w = out.data() + (r - start);
    char* limit = out.data() + out.size();
    const auto grow = [&](size_t bytes) {
      w = GrowDecoded(out, w, r, bytes);
      limit = out.data() + out.size();
    };
    for (;;) {
      // A run of plain bytes up to the next other one at r.
#if defined(__SSE2__)
      while (r + 16 <= n && limit - w >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const uint32_t special = SpecialBytes(v);
        if (special != 0) {
          const auto k = static_cast<size_t>(std::countr_zero(special));
          r += k;
          w += k;
          break;
        }
        r += 16;
        w += 16;
      }
#endif
      while (r < n && IsPlain(static_cast<unsigned char>(d[r]))) {
        if (limit == w) [[unlikely]] grow(1);
        *w++ = d[r++];
      }
      if (r >= n) {
        pos_ = n;
        return EndError();
      }
      const unsigned char b = static_cast<unsigned char>(d[r]);
      if (b == '\\') {
        if (r + 1 >= n) {
          pos_ = n;
          return EndError();
        }
        const unsigned char e = static_cast<unsigned char>(d[r + 1]);
        if (static_cast<size_t>(limit - w) < 4) [[unlikely]] grow(4);
        if (const char x = kUnescaped[e]; x != 0) {
          *w++ = x;
          r += 2;
          continue;
        }
        if (e != 'u') {
          pos_ = r + 1;
          return Invalid(e, "in string escape code");
        }
        pos_ = r + 2;
        Error err;
        int32_t cp = ReadHex4(&err);
        if (cp < 0) return err;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with an immediately following
          // low-surrogate escape; alone it stands for U+FFFD.
          if (pos_ + 1 < n && d[pos_] == '\\' && d[pos_ + 1] == 'u') {
            const size_t save = pos_;
            pos_ += 2;
            Error err2;
            const int32_t lo = ReadHex4(&err2);
            if (lo < 0) return err2;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        w += PutUtf8(w, static_cast<uint32_t>(cp));
        r = pos_;
        continue;
      }
      if (b == '"') {
        out.resize(static_cast<size_t>(w - out.data()));
        pos_ = r + 1;
        return Error();
      }
      if (b < 0x20) {
        pos_ = r;
        return Invalid(b, "in string literal");
      }
      // From 0x80 on: a valid sequence is copied as it is, any other byte
      // stands for U+FFFD.
      const size_t len = Utf8SequenceLength(s_, r);
      if (static_cast<size_t>(limit - w) < 4) [[unlikely]] grow(4);
      if (len != 0) {
        std::memcpy(w, d + r, len);
        w += len;
        r += len;
      } else {
        std::memcpy(w, "\xEF\xBF\xBD", 3);
        w += 3;
        ++r;
      }
    }
  }

  // Room past the decoded bytes for a block written whole.
  static constexpr size_t kDecodeSlack = 16;

  // Gives `out` room for at least `bytes` more at `w`, and for the rest of
  // the string from `r` as written, keeping what was written.
  // Returns the new `w`; the new end is out.data() + out.size().
  [[gnu::noinline]] char* GrowDecoded(std::string& out, char* w, size_t r, size_t bytes) const {
    const size_t written = static_cast<size_t>(w - out.data());
    const size_t rest = QuotedStringEnd(s_, r) - r;
    out.resize(std::max(out.size() * 2, written + rest + bytes + kDecodeSlack));
    return out.data() + written;
  }

  std::string_view s_;
  Handler& h_;
  size_t pos_ = 0;
  std::vector<bool> stack_;  // true: object, false: array
};

template <class Handler>
Error ScanJson(std::string_view text, Handler& handler) {
  return JsonScanner<Handler>(text, handler).Run();
}

}  // namespace quorb::libs::base::internal

#endif  // QUORB_LIBS_BASE_JSON_SCAN_H_
