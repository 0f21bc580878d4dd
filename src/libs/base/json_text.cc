#include "libs/base/json_text.h"

#include "libs/base/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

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

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(buf, sizeof(buf));
}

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
  if (static_cast<int>(len) < min_exp_digits) out.append(static_cast<size_t>(min_exp_digits) - len, '0');
  out.append(buf, len);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // start of the pending run of plain bytes
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const size_t len = internal::Utf8SequenceLength(s, i);
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + start, i - start);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    AppendEscape(out, c);
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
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

}  // namespace quorb::libs::base
