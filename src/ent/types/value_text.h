// How the settings types describe decoded values in their error texts.
//
// A decoded value is the library's generic JSON value (`JsonValue`), the
// form in which JSON, YAML and GraphQL inputs all reach the conversions of
// this package. The texts follow the conventions of the control plane's
// own error messages, so that both sides report a bad value alike.
#ifndef QUORB_ENT_TYPES_VALUE_TEXT_H_
#define QUORB_ENT_TYPES_VALUE_TEXT_H_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::ent::types {

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(libs::base::JsonKind kind);

// The JSON reader's type error: "json: cannot unmarshal <kind> into <what>".
Error CannotUnmarshal(libs::base::JsonKind kind, std::string_view what);

// The type of a decoded value as the control plane names it: "<nil>",
// "bool", "float64", "string", "[]interface {}", "map[string]interface {}".
std::string_view ValueTypeName(const libs::base::JsonValue& v);

// The value in the control plane's plain value form: "<nil>", true, a
// number in shortest form (1.5, 1e+21), a text as it is, a list as
// "[a b]", an object as "map[k:v]" with sorted keys. Uses no recursion on
// the value's depth.
std::string ValueText(const libs::base::JsonValue& v);

// The integer reader of the settings types: an optional "+" or "-" and
// decimal digits, nothing else, within a signed integer of `bits` bits.
// Errors name the text: strconv.ParseInt: parsing "<text>": invalid syntax
// (or ": value out of range").
Expected<int64_t> ParseInt(std::string_view text, int bits);

// The reader's out-of-range error for `text`.
Error IntOutOfRange(std::string_view text);

// Raised by the GraphQL writers of the settings types when their output
// stream fails; the one exception type of this package.
class WriteFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `json` and a line feed to `out`; raises WriteFault when the stream
// fails.
void WriteJsonLine(std::ostream& out, std::string_view json);

}  // namespace quorb::ent::types

#endif  // QUORB_ENT_TYPES_VALUE_TEXT_H_
