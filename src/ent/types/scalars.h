// The two scalars of the settings document.
//
// `CompactNumber` is a signed 64-bit count that the control plane may write
// with a suffix: "10k" is 10000, "2M" is 2000000. `Duration` is a signed
// 64-bit count of nanoseconds written as a duration text ("1m30s", see
// libs/qov_time/duration.h) or as a number of nanoseconds. Both are plain
// values; readers take `Num()` / `Dur()` and never parse.
//
// Conversions (free functions, overloaded by type):
//   MarshalJSON    CompactNumber: the decimal number; Duration: the duration
//                  text as a JSON string
//   UnmarshalJSON  JSON text -> generic value -> value rule (below); the
//                  result, 0 on a failed rule, is stored in the target; a
//                  JSON reader error leaves the target unchanged
//   MarshalText    CompactNumber: the decimal number; Duration: the
//                  duration text and a line feed
//   UnmarshalText  one YAML scalar -> generic value -> value rule
//   MarshalGQL     the JSON form and a line feed on the stream; a failed
//                  stream raises WriteFault
//   UnmarshalGQL   a decoded GraphQL value -> JSON text -> UnmarshalJSON
//
// Value rule of CompactNumber: a text is read by `ParseCompactNumber`; a
// number is truncated toward zero (JSON numbers are 64-bit floating point,
// so 1.9 gives 1); any other value fails with
// "invalid value: <value> of type <type>" (see value_text.h).
// Value rule of Duration: a text is read as a duration text (errors quote
// it); a number is truncated toward zero and taken as nanoseconds (60 is
// 60 ns); any other value fails with "invalid duration".
// A number whose truncation lies outside the signed 64-bit range fails with
// the rule's error for a value of the wrong kind.
//
// The JSON and GraphQL conversions log at trace level as the control
// plane's do ("UnmarshalJSON" with "in" and "out", "MarshalGQL",
// "UnmarshalGQL"). All functions may be called from any thread.
#ifndef QUORB_ENT_TYPES_SCALARS_H_
#define QUORB_ENT_TYPES_SCALARS_H_

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "ent/types/value_text.h"
#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::ent::types {

class CompactNumber {
 public:
  constexpr CompactNumber() = default;
  constexpr explicit CompactNumber(int64_t n) : n_(n) {}
  constexpr int64_t Num() const { return n_; }
  friend constexpr bool operator==(CompactNumber, CompactNumber) = default;

 private:
  int64_t n_ = 0;
};

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  constexpr explicit Duration(std::chrono::nanoseconds d) : ns_(d.count()) {}
  constexpr std::chrono::nanoseconds Dur() const { return std::chrono::nanoseconds(ns_); }
  constexpr int64_t Nanoseconds() const { return ns_; }
  friend constexpr bool operator==(Duration, Duration) = default;

 private:
  int64_t ns_ = 0;
};

// Reads a compact number: an optional "+" or "-" and decimal digits, with
// nothing else but an optional last byte "k" (times 1000) or "M" (times
// 1000000); letter case matters. Failure, and a product beyond the signed
// 64-bit range, give "cannot parse compact number '<text>': <cause>" with
// the integer reader's error as the wrapped cause.
Expected<int64_t> ParseCompactNumber(std::string_view text);

// Where a generic value came from: JSON numbers are always floating point;
// YAML integers are exact.
enum class ValueSource { kJson, kYaml };

// The value rules (see above) on a decoded value.
Expected<int64_t> CompactNumberFromValue(const libs::base::JsonValue& v, ValueSource source = ValueSource::kJson);
Expected<int64_t> DurationFromValue(const libs::base::JsonValue& v, ValueSource source = ValueSource::kJson);

// Logs one JSON decode of a compact number at trace level ("UnmarshalJSON",
// "in" the JSON text, "out" the stored number); nothing below trace.
void TraceCompactNumberDecode(const libs::base::JsonValue& in, int64_t out);

std::string MarshalJSON(CompactNumber v);
Error UnmarshalJSON(std::string_view json, CompactNumber* target);
std::string MarshalText(CompactNumber v);
Error UnmarshalText(std::string_view text, CompactNumber* target);
void MarshalGQL(CompactNumber v, std::ostream& out);
Error UnmarshalGQL(const libs::base::JsonValue& v, CompactNumber* target);

std::string MarshalJSON(Duration v);
Error UnmarshalJSON(std::string_view json, Duration* target);
std::string MarshalText(Duration v);
Error UnmarshalText(std::string_view text, Duration* target);
void MarshalGQL(Duration v, std::ostream& out);
Error UnmarshalGQL(const libs::base::JsonValue& v, Duration* target);

// Reads one YAML scalar into a generic value: null ("", "~", "null"),
// a boolean ("true", "false" in three letter cases), an integer (decimal,
// "0x" hex, "0o" octal; exact), a floating-point number, a single- or
// double-quoted text, or a plain text. A document marker "---" in front and
// a trailing comment are skipped. Collections are refused with
// "yaml: a single scalar value is expected".
Expected<libs::base::JsonValue> ReadYamlScalar(std::string_view text);

}  // namespace quorb::ent::types

#endif  // QUORB_ENT_TYPES_SCALARS_H_
