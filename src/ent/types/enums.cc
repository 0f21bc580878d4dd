/*
 * Converts the settings enumerations between their integer values and their texts for JSON, plain
 * text and GraphQL. One macro expansion per enumeration binds a constant text table to
 * EnumTraits<E>::Desc() and generates the overloads. Readers check the kind of the input and end
 * in Store, which asks EnumDesc::Match for the index and writes the target only on success.
 * Writers go through EnumDesc::String, which uses the value as an index into the same table.
 */
#include "ent/types/enums.h"

#include <fmt/format.h>

#include "ent/types/value_text.h"
#include "libs/qov_time/duration.h"

namespace quorb::ent::types {

namespace base = libs::base;
namespace pe = libs::pkgerrors;

std::string EnumDesc::String(int64_t v) const {
  // Both bounds guard the index: with three texts, 2 yields the last one, while 3 and -1 fall
  // through to the fallback text.
  if (v >= 0 && static_cast<uint64_t>(v) < texts.size()) return std::string(texts[static_cast<size_t>(v)]);
  return fmt::format("{}: unknown value", type_name);
}

Expected<int64_t> EnumDesc::Match(std::string_view text) const {
  // The position of a text is its enum value, so "query_only" in kFailureModeTexts gives 2.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<int64_t>(i);
  }
  return Unexpected(InvalidValue(text));
}

Error EnumDesc::InvalidValue(std::string_view text) const {
  return pe::Errorf("{}: invalid value '{}'", type_name, text);
}

Error EnumDesc::NotString() const { return pe::Errorf("{} enum should be of type string", type_name); }

namespace {

template <class E>
Error Store(const EnumDesc& d, std::string_view text, E* target) {
  auto v = d.Match(text);
  if (!v) return v.error();
  *target = static_cast<E>(*v);
  return Error();
}

template <class E>
Error UnmarshalJsonImpl(std::string_view json, E* target) {
  auto v = base::ParseJson(json);
  if (!v) return v.error();
  // Null is not refused as a wrong kind: it goes through the table lookup, so its failure is the
  // invalid-value error.
  if (v->IsNull()) return Store(EnumTraits<E>::Desc(), "", target);
  if (!v->IsString()) return CannotUnmarshal(v->Kind(), "a string");
  return Store(EnumTraits<E>::Desc(), v->AsString(), target);
}

template <class E>
Error UnmarshalGqlImpl(const base::JsonValue& v, E* target) {
  const EnumDesc& d = EnumTraits<E>::Desc();
  // Null gets no special treatment here, unlike in UnmarshalJsonImpl: it is not a string and gives
  // the type error.
  if (!v.IsString()) return d.NotString();
  return Store(d, v.AsString(), target);
}

template <class E>
void MarshalGqlImpl(E v, std::ostream& out) {
  const std::string s = libs::qov_time::QuoteText(EnumTraits<E>::Desc().String(static_cast<int64_t>(v)));
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// The order of each array is the mapping, so an entry must sit at the index equal to its
// enumerator's number.
constexpr std::string_view kPIITexts[] = {"SSN", "CreditCard"};
constexpr std::string_view kIntrospectionModeTexts[] = {"full", "partial", "block"};
constexpr std::string_view kFailureModeTexts[] = {"open", "block", "query_only"};
constexpr std::string_view kCompositionTypeTexts[] = {"none", "ApolloFederation_v1"};

}  // namespace

// #E supplies the type name seen in messages. The local static is initialised once, even under
// concurrent calls, and only views a constant array, so the returned reference stays valid.
#define QUORB_SETTINGS_ENUM_IMPL(E, kTexts)                                                                  \
  const EnumDesc& EnumTraits<E>::Desc() {                                                                    \
    static const EnumDesc d{#E, kTexts};                                                                     \
    return d;                                                                                                \
  }                                                                                                          \
  std::string String(E v) { return EnumTraits<E>::Desc().String(static_cast<int64_t>(v)); }                  \
  std::string MarshalJSON(E v) { return fmt::format("\"{}\"", String(v)); }                                  \
  Error UnmarshalJSON(std::string_view json, E* target) { return UnmarshalJsonImpl(json, target); }          \
  std::string MarshalText(E v) { return String(v); }                                                         \
  Error UnmarshalText(std::string_view text, E* target) { return Store(EnumTraits<E>::Desc(), text, target); } \
  void MarshalGQL(E v, std::ostream& out) { MarshalGqlImpl(v, out); }                                        \
  Error UnmarshalGQL(const base::JsonValue& v, E* target) { return UnmarshalGqlImpl(v, target); }

QUORB_SETTINGS_ENUM_IMPL(PII, kPIITexts)
QUORB_SETTINGS_ENUM_IMPL(IntrospectionMode, kIntrospectionModeTexts)
QUORB_SETTINGS_ENUM_IMPL(FailureMode, kFailureModeTexts)
QUORB_SETTINGS_ENUM_IMPL(CompositionType, kCompositionTypeTexts)

#undef QUORB_SETTINGS_ENUM_IMPL

}  // namespace quorb::ent::types
