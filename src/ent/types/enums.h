// The enumerations of the settings document.
//
// Each enumeration is a signed 64-bit integer whose known values are
// consecutive from 0 and travel as texts; the zero value is the first text,
// so an absent key of a settings document reads as that text. Values
// outside the table are legal in memory (the request engine, for one, uses
// -1 for "no service section") and print as "<Type>: unknown value".
//
//   PII               0 "SSN", 1 "CreditCard"
//   IntrospectionMode 0 "full", 1 "partial", 2 "block"
//   FailureMode       0 "open", 1 "block", 2 "query_only"
//   CompositionType   0 "none", 1 "ApolloFederation_v1"
//
// The numbers and texts are part of the settings format: do not change them.
//
// Every enumeration has the same conversions, as overloaded free functions:
//   String          the text, or "<Type>: unknown value"
//   MarshalJSON     '"' + String + '"' (not escaped: all texts are plain)
//   UnmarshalJSON   a JSON string matched byte for byte against the texts;
//                   JSON null reads as the empty text; another kind of value
//                   fails with the JSON reader's type error; no match fails
//                   with "<Type>: invalid value '<text>'" and leaves the
//                   target unchanged
//   MarshalText     String, without quotes
//   UnmarshalText   the bytes matched against the texts
//   MarshalGQL      String as a double-quoted string literal ('"', '\\',
//                   control bytes and invalid UTF-8 escaped with a backslash)
//   UnmarshalGQL    a decoded GraphQL value: a text is matched as by
//                   UnmarshalText; any other kind fails with
//                   "<Type> enum should be of type string"
//
// All functions are pure (the GraphQL writer writes to the given stream)
// and may be called from any thread.
#ifndef QUORB_ENT_TYPES_ENUMS_H_
#define QUORB_ENT_TYPES_ENUMS_H_

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::ent::types {

enum class PII : int64_t { kSSN = 0, kCreditCard = 1 };
enum class IntrospectionMode : int64_t { kFull = 0, kPartial = 1, kBlock = 2 };
enum class FailureMode : int64_t { kOpen = 0, kBlock = 1, kQueryOnly = 2 };
enum class CompositionType : int64_t { kNone = 0, kApolloFederationV1 = 1 };

// The table of one enumeration: its type name and its texts by value.
struct EnumDesc {
  std::string_view type_name;
  std::span<const std::string_view> texts;

  // The text of `v`, or "<Type>: unknown value".
  std::string String(int64_t v) const;
  // The value whose text is exactly `text`, or the invalid-value error.
  Expected<int64_t> Match(std::string_view text) const;
  // "<Type>: invalid value '<text>'".
  Error InvalidValue(std::string_view text) const;
  // "<Type> enum should be of type string".
  Error NotString() const;
};

template <class E>
struct EnumTraits;  // specialised for the four enumerations below

#define QUORB_SETTINGS_ENUM(E)                                 \
  template <>                                                  \
  struct EnumTraits<E> {                                       \
    static const EnumDesc& Desc();                             \
  };                                                           \
  std::string String(E v);                                     \
  std::string MarshalJSON(E v);                                \
  Error UnmarshalJSON(std::string_view json, E* target);       \
  std::string MarshalText(E v);                                \
  Error UnmarshalText(std::string_view text, E* target);       \
  void MarshalGQL(E v, std::ostream& out);                     \
  Error UnmarshalGQL(const libs::base::JsonValue& v, E* target);

QUORB_SETTINGS_ENUM(PII)
QUORB_SETTINGS_ENUM(IntrospectionMode)
QUORB_SETTINGS_ENUM(FailureMode)
QUORB_SETTINGS_ENUM(CompositionType)

#undef QUORB_SETTINGS_ENUM

template <class E>
concept SettingsEnum = requires { EnumTraits<E>::Desc(); };

}  // namespace quorb::ent::types

#endif  // QUORB_ENT_TYPES_ENUMS_H_
