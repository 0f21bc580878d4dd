#include "libs/base/json_text.h"

#include "libs/base/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorb::libs::base {
namespace {

// Byte classes for the string escaper: 0 copies as is, 1 needs an escape,
// 2 starts (or is a stray part of) a multi-byte UTF-8 sequence.
constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClasses();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// 0x80 in the lowest byte of `w` that equals `c` (bytes above it may be
// marked falsely; only the lowest mark is exact).
inline uint64_t ByteIs(uint64_t w, uint8_t c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// The position of the first byte at or after `i` that the escaper must look
// at (kByteClass not 0): a control byte, '"', '\\', '<', '>', '&' or a byte
// of 0x80 and above; `n` when there is none. Plain text is skipped sixteen
// bytes at a time with SSE2, eight at a time otherwise.
inline size_t NextSpecial(const char* s, size_t i, size_t n) {
  // Escapes often come close together: look at a few bytes one by one
  // before setting up the block scan.
  for (const size_t stop = std::min(n, i + 8); i < stop; ++i) {
    if (kByteClass[static_cast<unsigned char>(s[i])] != 0) return i;
  }
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes 0x00-0x1F and 0x80-0xFF are both "less than 0x20".
    __m128i m = _mm_cmplt_epi8(x, below);
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
    const int bits = _mm_movemask_epi8(m);
    if (bits != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(bits)));
    i += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // High bit set, or below 0x20 (the borrow trick; exact for the lowest
      // mark, which is all that is used).
      const uint64_t m = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | ByteIs(w, '"') | ByteIs(w, '\\') |
                         ByteIs(w, '<') | ByteIs(w, '>') | ByteIs(w, '&');
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m) >> 3);
      i += 8;
    }
  }
  while (i < n && kByteClass[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

constexpr char kHex[] = "0123456789abcdef";

// The escape of each ASCII byte that needs one (length 0 for the others).
struct Escape {
  char text[6];
  uint8_t size;
};
constexpr std::array<Escape, 128> MakeEscapes() {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (kByteClass[c] != 1) continue;
    t[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  }
  auto two = [&](char c, char e) { t[static_cast<unsigned char>(c)] = Escape{{'\\', e}, 2}; };
  two('"', '"');
  two('\\', '\\');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  two('\b', 'b');
  two('\f', 'f');
  return t;
}
constexpr std::array<Escape, 128> kEscapes = MakeEscapes();

// The shortest round-trip digits of a finite double: `digits` without a
// decimal point, the value being 0.d1d2d3... * 10^(exp10 + 1), that is
// d1.d2d3... * 10^exp10.
struct ShortestDigits {
  bool negative = false;
  char digits[24];
  size_t count = 0;
  int exp10 = 0;
};

ShortestDigits Shortest(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  // A finite double always fits: at most 17 digits, sign, point, exponent.
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDigits d;
  size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits[d.count++] = text[i];
  }
  ++i;  // 'e'
  const bool neg_exp = text[i] == '-';
  ++i;  // sign
  int e = 0;
  for (; i < text.size(); ++i) e = e * 10 + (text[i] - '0');
  d.exp10 = neg_exp ? -e : e;
  return d;
}

void AppendPlain(std::string& out, const ShortestDigits& d) {
  if (d.negative) out += '-';
  const int dp = d.exp10 + 1;  // digits before the decimal point
  const int n = static_cast<int>(d.count);
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(d.digits, d.count);
  } else if (dp >= n) {
    out.append(d.digits, d.count);
    out.append(static_cast<size_t>(dp - n), '0');
  } else {
    out.append(d.digits, static_cast<size_t>(dp));
    out += '.';
    out.append(d.digits + dp, static_cast<size_t>(n - dp));
  }
}

void AppendExponent(std::string& out, const ShortestDigits& d, int min_exp_digits) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.count - 1);
  }
  out += 'e';
  out += d.exp10 < 0 ? '-' : '+';
  const int e = std::abs(d.exp10);
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof(buf), e);
  const size_t len = static_cast<size_t>(res.ptr - buf);
  if (len < static_cast<size_t>(min_exp_digits)) out.append(static_cast<size_t>(min_exp_digits) - len, '0');
  out.append(buf, len);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, HtmlEscape html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* const p = s.data();
  const size_t n = s.size();
  size_t start = 0;  // start of the pending run of plain bytes
  size_t i = 0;
  for (;;) {
    i = NextSpecial(p, i, n);
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      // Two-byte sequences (most accented letters) are checked inline.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      const size_t len = internal::Utf8SequenceLength(s, i);
      if (html == HtmlEscape::kYes && len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
        out.append(p + start, i - start);
        out.append(static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;  // valid UTF-8 stays in the run
        continue;
      }
      out.append(p + start, i - start);
      out.append("\\ufffd", 6);
      ++i;
      start = i;
      continue;
    }
    if (html == HtmlEscape::kNo && (c == '<' || c == '>' || c == '&')) {
      ++i;  // stays in the run
      continue;
    }
    if (i > start) out.append(p + start, i - start);
    out.append(kEscapes[c].text, kEscapes[c].size);
    ++i;
    start = i;
  }
  out.append(p + start, n - start);
  out += '"';
}

void InPlaceJsonWriter::String(std::string_view s) {
  if (NextSpecial(s.data(), 0, s.size()) == s.size()) {
    // Nothing to escape or check: the bytes between quotes.
    Raw('"');
    Raw(s);
    Raw('"');
    return;
  }
  std::string escaped;
  AppendJsonString(escaped, s);
  Raw(escaped);
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

// Written from its end two digits at a time, with no pass to count the
// digits first (counts and sizes are often large numbers).
void InPlaceJsonWriter::Int(int64_t v) {
  char buf[kIntBound];
  char* const end = buf + sizeof buf;
  char* p = end;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  while (u >= 100) {
    const size_t pair = static_cast<size_t>(u % 100) * 2;
    u /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + pair, 2);
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + u * 2, 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
  if (v < 0) *--p = '-';
  Raw(std::string_view(p, static_cast<size_t>(end - p)));
}

void InPlaceJsonWriter::Grow(size_t n) {
  const size_t used = static_cast<size_t>(p_ - out_.data());
  out_.resize(std::max(out_.size() * 2, used + n));
  p_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

Error AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) return pkgerrors::New("json: unsupported value: NaN");
  if (std::isinf(v)) return pkgerrors::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const ShortestDigits d = Shortest(v);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExponent(out, d, 1);
  } else {
    AppendPlain(out, d);
  }
  return Error();
}

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const ShortestDigits d = Shortest(v);
  std::string out;
  if (d.exp10 < -4 || d.exp10 >= 6) {
    AppendExponent(out, d, 2);
  } else {
    AppendPlain(out, d);
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) { internal::AppendUtf8(out, cp); }

}  // namespace quorb::libs::base
