/*
 * Converts between nanosecond spans and texts such as "1h30m0s", and quotes text for error
 * messages. ParseDuration consumes a sign and then number-unit pairs from the front of a view,
 * adding them up as an unsigned magnitude and applying the sign last. FormatDurationInto works the
 * other way round, filling a buffer from its end towards the front, so its helpers share a write
 * index that only moves down. Both keep magnitudes unsigned because the most negative span has no
 * positive int64 counterpart.
 */
#include "libs/qov_time/duration.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace quorb::libs::qov_time {
namespace {

// One more than the largest positive int64, so that the magnitude of the most negative span is
// accepted; ParseDuration rejects it when the sign is positive.
constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|

Error Invalid(std::string_view orig) { return pkgerrors::New("time: invalid duration " + QuoteText(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into `value`; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& value) {
  size_t i = 0;
  uint64_t x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so that x * 10 cannot wrap. At x = 922337203685477580 a next
    // digit of 8 reaches exactly 2^63, and a 9 is caught by the check below.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  // With no digits this removes nothing and yields 0 with success; the caller compares lengths to
  // tell that from a real zero.
  s.remove_prefix(i);
  value = x;
  return true;
}

// Consumes leading digits of a fraction; digits past the precision of a
// 64-bit integer are dropped (they cannot change the nanosecond result).
void LeadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  size_t i = 0;
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps consuming digits, so that the unit is found after them; x and the scale stay as they
    // were.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows with each digit kept, so value / scale is the fraction: "05" gives 5 and 100.
    sc *= 10;
  }
  s.remove_prefix(i);
  value = x;
  scale = sc;
}

// Compares the whole unit text, so "ms" is not taken for "m"; nanos is left alone when nothing
// matches.
bool UnitNanos(std::string_view unit, uint64_t& nanos) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == unit) {
      nanos = value;
      return true;
    }
  }
  return false;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the low `digits` decimal digits of v (zeros in front where v has
// fewer) in front of `w`, two at a time.
void FormatDigits(char* buf, int& w, uint64_t v, int digits) {
  for (; digits >= 2; digits -= 2) {
    w -= 2;
    // Each pair sits at twice its value, leading zero included: 5 is copied as "05".
    std::memcpy(buf + w, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (digits == 1) buf[--w] = static_cast<char>('0' + v % 10);
}

// Writes the low `kDigits` decimal digits of v (kScale is 10^kDigits) as a
// fraction (without trailing zeros, nothing at all when they are all zero)
// in front of `w` and returns v with those digits removed.
template <uint64_t kScale, int kDigits>
uint64_t FormatFraction(char* buf, int& w, uint64_t v) {
  uint64_t fraction = v % kScale;
  v /= kScale;
  if (fraction == 0) return v;
  int digits = kDigits;
  // Ends because fraction is not zero. For v = 1050 and a scale of 1000, 50 becomes 5 with two
  // digits left, giving ".05" and returning 1.
  for (; fraction % 10 == 0; --digits) fraction /= 10;
  FormatDigits(buf, w, fraction, digits);
  buf[--w] = '.';
  return v;
}

// Writes v without leading zeros; zero itself gives "0".
void FormatInt(char* buf, int& w, uint64_t v) {
  for (; v >= 100; v /= 100) {
    w -= 2;
    std::memcpy(buf + w, kDigitPairs + 2 * (v % 100), 2);
  }
  if (v >= 10) {
    w -= 2;
    std::memcpy(buf + w, kDigitPairs + 2 * v, 2);
  } else {
    buf[--w] = static_cast<char>('0' + v);
  }
}

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t Utf8Length(std::string_view s) {
  // Reads without a bounds check, so s must not be empty; cont checks the bounds, so a sequence
  // cut short yields 0.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // C0 and C1 could only start overlong forms, so the range begins at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // Anything higher lies past U+10FFFF.
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// Valid UTF-8 beyond ASCII is copied as it is; control characters and stray bytes become escapes,
// so broken input stays readable in an error.
std::string QuoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // An invalid byte falls through to the hex escape and advances by one, so decoding resumes
      // at the very next byte.
      size_t n = Utf8Length(text.substr(i));
      if (n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

Expected<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, signed or not; "00" fails for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Unexpected(Invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Unexpected(Invalid(orig));
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Unexpected(Invalid(orig));
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t after_dot = s.size();
      LeadingFraction(s, f, scale);
      post = after_dot != s.size();
    }
    // Digits on one side of the dot are enough: ".5s" and "1.s" both pass.
    if (!pre && !post) return Unexpected(Invalid(orig));  // "." alone

    // The unit runs up to the next digit or dot, so "1h30m" splits after "h", while a space or
    // inner sign becomes part of an unknown unit.
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Unexpected(pkgerrors::New("time: missing unit in duration " + QuoteText(orig)));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitNanos(unit_text, unit)) {
      return Unexpected(pkgerrors::New("time: unknown unit " + QuoteText(unit_text) + " in duration " + QuoteText(orig)));
    }
    // Dividing first keeps the product within 2^63.
    if (v > kLimit / unit) return Unexpected(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // Truncates to whole nanoseconds. For "1.5h", 5 * (3.6e12 / 10) adds 1.8e12 to the 3.6e12 of
      // the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Unexpected(Invalid(orig));
    }
    // total never exceeds the limit, so the subtraction cannot wrap.
    if (v > kLimit - total) return Unexpected(Invalid(orig));
    total += v;
  }
  if (neg) {
    // total <= 2^63: negate in unsigned arithmetic so that -2^63 is exact.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  // 2^63 fits only as a negative span.
  if (total > kLimit - 1) return Unexpected(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds span) {
  char room[kDurationTextRoom];
  // Copies the text out, since the view points into the local array.
  return std::string(FormatDurationInto(span, room));
}

// The result points into room, usually not at its start, and is valid only as long as room is. The
// longest text, "-2562047h47m16.854775808s", takes 25 bytes.
std::string_view FormatDurationInto(std::chrono::nanoseconds span, std::span<char, kDurationTextRoom> room) {
  char* const buf = room.data();
  constexpr int kEnd = static_cast<int>(kDurationTextRoom);
  int w = kEnd;
  const int64_t d = span.count();
  const bool neg = d < 0;
  uint64_t u = static_cast<uint64_t>(d);
  // Unsigned negation also gives the right magnitude, 2^63, for the most negative span.
  if (neg) u = ~u + 1;

  if (u < 1000000000) {
    // Under a second: ns, µs or ms with a fraction.
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string_view(buf + w, kEnd - w);
    }
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      // The buffer fills backwards, so the second byte of the sign goes in first.
      buf[--w] = '\xB5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
      u = FormatFraction<1000, 3>(buf, w, u);
    } else {
      buf[--w] = 'm';
      u = FormatFraction<1000000, 6>(buf, w, u);
    }
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction<1000000000, 9>(buf, w, u);
    // u now holds whole seconds. Once a larger unit appears the smaller ones are written even when
    // zero: 3600 s gives "1h0m0s".
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string_view(buf + w, kEnd - w);
}

}  // namespace quorb::libs::qov_time
