/*
 * Turns JSON values and single YAML scalars into 64-bit compact numbers and durations, and writes
 * them back as text. The JSON, YAML and GQL entry points first obtain a generic JsonValue, then
 * hand it to one value rule per type, so every format shares the same checks. The YAML source
 * differs in one way: its integers stay exact, where other numbers pass through a double and are
 * truncated. A value the rule refuses sets the target to zero, while input that fails to parse
 * returns earlier and leaves the target as it was.
 */
#include "ent/types/scalars.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "ent/types/value_text.h"
#include "libs/base/json_text.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/with_stack.h"
#include "libs/qov_time/duration.h"

namespace quorb::ent::types {

namespace base = libs::base;
namespace pe = libs::pkgerrors;
namespace log = libs::log;
using base::JsonValue;

namespace {

// `d` truncated toward zero, when that lies within the signed 64-bit range.
std::optional<int64_t> Truncate(double d) {
  // The negated form also turns away NaN, for which every comparison is false. The upper bound is
  // exclusive because 2^63 itself does not fit, and casting an unrepresentable double to an
  // integer is undefined. For example, -2.7 gives -2.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// A number of a generic value as the rules take it: exact for YAML
// integers, truncated floating point otherwise.
std::optional<int64_t> NumberOf(const JsonValue& v, ValueSource source) {
  // A double holds integers exactly only up to 2^53, so 9007199254740993 survives from YAML but
  // becomes 9007199254740992 on the other path.
  if (source == ValueSource::kYaml && v.AsInt64()) return *v.AsInt64();
  return Truncate(v.AsNumber());
}

Error InvalidCompact(const JsonValue& v) {
  return pe::Errorf("invalid value: {} of type {}", ValueText(v), ValueTypeName(v));
}

std::string CompactJson(const JsonValue& v) {
  auto s = base::MarshalJson(v);
  return s ? *s : std::string();
}

}  // namespace

// Reads an integer with an optional one-letter multiplier: "5k" gives 5 * 1000 = 5000 and "3M"
// gives 3000000. The suffixes are case-sensitive, and just one is removed before the digits are
// parsed.
Expected<int64_t> ParseCompactNumber(std::string_view text) {
  auto fail = [&](const Error& cause) {
    return Unexpected(pe::Wrapf(cause, "cannot parse compact number '{}'", text));
  };
  int64_t multiplier = 1;
  std::string_view digits = text;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'k')) {
    multiplier = text.back() == 'M' ? 1000000 : 1000;
    digits.remove_suffix(1);
  }
  auto n = ParseInt(digits, 64);
  if (!n) return fail(n.error());
  int64_t product = 0;
  // The digits may fit while the product does not: "10000000000000M" would be 10^19, above the
  // int64 maximum of about 9.22 * 10^18, so it fails instead of wrapping.
  if (__builtin_mul_overflow(*n, multiplier, &product)) {
    return fail(IntOutOfRange(text));
  }
  return product;
}

// Text goes through the suffix rule and numbers through NumberOf. Null, flags, containers and
// numbers outside the int64 range all end in the same invalid-value error.
Expected<int64_t> CompactNumberFromValue(const JsonValue& v, ValueSource source) {
  if (v.IsString()) return ParseCompactNumber(v.AsString());
  if (v.IsNumber()) {
    if (auto n = NumberOf(v, source)) return *n;
  }
  return Unexpected(InvalidCompact(v));
}

// A bare number is taken directly as the tick count that a parsed duration text would yield, with
// no unit conversion. Null and out-of-range numbers fail.
Expected<int64_t> DurationFromValue(const JsonValue& v, ValueSource source) {
  if (v.IsString()) {
    auto d = libs::qov_time::ParseDuration(v.AsString());
    if (!d) return Unexpected(d.error());
    return d->count();
  }
  if (v.IsNumber()) {
    if (auto n = NumberOf(v, source)) return *n;
  }
  return Unexpected(pe::New("invalid duration"));
}

void TraceCompactNumberDecode(const JsonValue& in, int64_t out) {
  // Checked first so that the value is not serialised again when tracing is off.
  if (!log::Enabled(log::Level::kTrace)) return;
  log::Trace().RawJson("in", CompactJson(in)).Int("out", out).Msg("UnmarshalJSON");
}

namespace {

// Applies a value rule: the result, or 0 on failure, goes to `*target`.
template <class T>
Error Apply(Expected<int64_t> r, T* target) {
  *target = T(r ? *r : 0);
  return r ? Error() : r.error();
}

// Serialises the generic value and feeds the text to the target type's UnmarshalJSON, so GQL input
// obeys exactly the JSON rules. The trace below is written only after success.
template <class T>
Error UnmarshalGqlThroughJson(const JsonValue& v, T* target) {
  auto json = base::MarshalJson(v);
  if (!json) return json.error();
  if (Error err = UnmarshalJSON(*json, target)) return err;
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace().RawJson("in", *json).RawJson("out", MarshalJSON(*target)).Msg("UnmarshalGQL");
  }
  return Error();
}

}  // namespace

std::string MarshalJSON(CompactNumber v) { return std::to_string(v.Num()); }

Error UnmarshalJSON(std::string_view json, CompactNumber* target) {
  auto v = base::ParseJson(json);
  if (!v) return v.error();
  auto r = CompactNumberFromValue(*v);
  Error err = Apply(r, target);
  // Must follow Apply, since it logs the number just stored. A refused value is traced too, with 0
  // as the output.
  TraceCompactNumberDecode(*v, target->Num());
  return err;
}

// The multiplier is not kept: text read as "5k" is written as 5000.
std::string MarshalText(CompactNumber v) { return std::to_string(v.Num()); }

Error UnmarshalText(std::string_view text, CompactNumber* target) {
  auto v = ReadYamlScalar(text);
  if (!v) return v.error();
  return Apply(CompactNumberFromValue(*v, ValueSource::kYaml), target);
}

void MarshalGQL(CompactNumber v, std::ostream& out) {
  log::Trace().Int("CompactNumber", v.Num()).Msg("MarshalGQL");
  WriteJsonLine(out, MarshalJSON(v));
}

Error UnmarshalGQL(const JsonValue& v, CompactNumber* target) { return UnmarshalGqlThroughJson(v, target); }

std::string MarshalJSON(Duration v) {
  std::string out;
  base::AppendJsonString(out, libs::qov_time::FormatDuration(v.Dur()));
  return out;
}

Error UnmarshalJSON(std::string_view json, Duration* target) {
  auto v = base::ParseJson(json);
  if (!v) return v.error();
  return Apply(DurationFromValue(*v), target);
}

// Ends with a line break, unlike the compact number form; ReadYamlScalar trims it when the text is
// read back.
std::string MarshalText(Duration v) { return libs::qov_time::FormatDuration(v.Dur()) + "\n"; }

Error UnmarshalText(std::string_view text, Duration* target) {
  auto v = ReadYamlScalar(text);
  if (!v) return v.error();
  return Apply(DurationFromValue(*v, ValueSource::kYaml), target);
}

void MarshalGQL(Duration v, std::ostream& out) {
  log::Trace().Str("Duration", libs::qov_time::FormatDuration(v.Dur())).Msg("MarshalGQL");
  WriteJsonLine(out, MarshalJSON(v));
}

Error UnmarshalGQL(const JsonValue& v, Duration* target) { return UnmarshalGqlThroughJson(v, target); }

// ---------------------------------------------------------------------------
// One YAML scalar.

namespace {

bool IsYamlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimYaml(std::string_view s) {
  while (!s.empty() && IsYamlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsYamlSpace(s.back())) s.remove_suffix(1);
  return s;
}

Error YamlError(std::string_view what) { return pe::Errorf("yaml: {}", what); }

// A quoted scalar starting at s[0]; `rest` receives what follows the
// closing quote.
Expected<std::string> ReadQuoted(std::string_view s, std::string_view* rest) {
  // The caller must pass a non-empty view that starts with the quote, which then also decides the
  // escape rules: doubling inside single quotes, backslashes inside double quotes.
  const char q = s[0];
  std::string out;
  size_t i = 1;
  for (;;) {
    if (i >= s.size()) return Unexpected(YamlError("found unexpected end of stream in a quoted scalar"));
    const char c = s[i];
    if (c == q) {
      // Two single quotes in a row stand for one, so 'it''s' reads as it's; a lone one closes the
      // scalar.
      if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        out += '\'';
        i += 2;
        continue;
      }
      *rest = s.substr(i + 1);
      return out;
    }
    if (q == '"' && c == '\\') {
      if (i + 1 >= s.size()) return Unexpected(YamlError("found unexpected end of stream in a quoted scalar"));
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case ' ': out += ' '; break;
        case 'x':
        case 'u':
        case 'U': {
          const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          auto r = std::from_chars(s.data() + i, s.data() + std::min(s.size(), i + n), cp, 16);
          if (r.ec != std::errc() || r.ptr != s.data() + i + n || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
            return Unexpected(YamlError("found unknown escape character while parsing a quoted scalar"));
          }
          i += n;
          base::AppendUtf8(out, cp);
          break;
        }
        default:
          return Unexpected(YamlError("found unknown escape character while parsing a quoted scalar"));
      }
      continue;
    }
    out += c;
    ++i;
  }
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // An empty run does not count as digits, which keeps a lone "+" or "-" from being read as a
  // number.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYamlFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "1." and ".5" pass, "." does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text must be consumed, so "5k" is no float; it stays text and reaches the suffix
  // rule of ParseCompactNumber.
  return i == s.size();
}

// Resolves an unquoted scalar in order: null, flag, integer, float, infinity or NaN, and finally
// text. Only the listed spellings count, so "nULL" is text.
JsonValue PlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return JsonValue();
  if (s == "true" || s == "True" || s == "TRUE") return JsonValue(true);
  if (s == "false" || s == "False" || s == "FALSE") return JsonValue(false);
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int radix = 10;
  std::string_view digits = body;
  // The size check leaves a bare "0x" or "0o" as text. "0x1F" gives 31 and "0o17" gives 15, while
  // a plain leading zero stays decimal: "010" gives 10.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    radix = body[1] == 'x' ? 16 : 8;
    digits = body.substr(2);
  }
  if ((radix == 10 && AllOf(digits, IsDigit)) || (radix == 16 && AllOf(digits, IsHex)) ||
      (radix == 8 && AllOf(digits, IsOctal))) {
    uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, radix);
    // The negative side reaches one further, so -9223372036854775808 is still an integer.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (r.ec == std::errc() && magnitude <= limit) {
      // Negating in unsigned arithmetic avoids signed overflow for a magnitude of 2^63.
      return JsonValue(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
    }
    // A decimal integer too wide for int64 turns into a double: 9223372036854775808 becomes 2^63,
    // which Truncate then refuses. Hex and octal ones stay text.
    if (radix == 10) {
      double d = 0;
      std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
      return JsonValue(d);
    }
    return JsonValue(std::string(s));
  }
  if (IsYamlFloat(s)) {
    double d = 0;
    // from_chars accepts a leading minus but not a plus, so the plus is skipped.
    std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
    return JsonValue(d);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") return JsonValue(kInf);
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return JsonValue(-kInf);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return JsonValue(std::numeric_limits<double>::quiet_NaN());
  return JsonValue(std::string(s));
}

// Removes a comment: a "#" at the start or after white space.
std::string_view StripComment(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // A "#" inside a word is kept: "a#b" stays whole, while "5k # limit" becomes "5k".
    if (s[i] == '#' && (i == 0 || IsYamlSpace(s[i - 1]))) return TrimYaml(s.substr(0, i));
  }
  return s;
}

}  // namespace

Expected<JsonValue> ReadYamlScalar(std::string_view text) {
  std::string_view s = TrimYaml(text);
  // The document marker is dropped only when it stands alone or before white space; "---x" remains
  // ordinary text.
  if (s.starts_with("---") && (s.size() == 3 || IsYamlSpace(s[3]))) s = TrimYaml(s.substr(3));
  if (s.empty()) return JsonValue();
  if (s[0] == '"' || s[0] == '\'') {
    std::string_view rest;
    auto q = ReadQuoted(s, &rest);
    if (!q) return Unexpected(q.error());
    // Only white space or a comment may follow the closing quote.
    if (!StripComment(TrimYaml(rest)).empty()) {
      return Unexpected(YamlError("did not find expected end of a quoted scalar"));
    }
    // Returned without going through PlainScalar, so a quoted "true" or "5" remains text.
    return JsonValue(std::move(*q));
  }
  // Comments go before the structure checks, so a colon within one is not mistaken for a mapping.
  s = StripComment(s);
  if (s.empty()) return JsonValue();
  const char c = s[0];
  // Refuses flow collections and block entries. A dash counts only when alone or before white
  // space, so "-5" passes.
  if (c == '[' || c == '{' || ((c == '-' || c == '?') && (s.size() == 1 || IsYamlSpace(s[1])))) {
    return Unexpected(YamlError("a single scalar value is expected"));
  }
  for (size_t i = 0; i < s.size(); ++i) {
    // A colon marks a mapping only at the end or before white space: "a: b" is refused, "a:b" is
    // text.
    if (s[i] == ':' && (i + 1 == s.size() || IsYamlSpace(s[i + 1]))) {
      return Unexpected(YamlError("a single scalar value is expected"));
    }
    if (s[i] == '\n') return Unexpected(YamlError("a single scalar value is expected"));
  }
  return PlainScalar(s);
}

}  // namespace quorb::ent::types
