// Introspection data: a GraphQL schema in the shape of the answer to an
// introspection query, and its JSON form.
//
// The JSON form is an external format. The library answers introspection
// queries with it, reads it from upstream GraphQL servers and stores it
// beside every schema. Its rules:
//   - every record is an object with exactly the keys of its type, in the
//     order in which the fields are declared below; no key is ever left out;
//   - an absent reference or list is null, a present empty list is [];
//   - texts are strings ("" when empty), kinds their quoted text ("OBJECT").
// Reading skips keys it does not know, takes a missing key or null as the
// zero value (empty text, false, absent reference or list, SCALAR kind) and
// refuses a value of the wrong JSON type with an error.
//
// Records are plain values; a `Data` owns all its texts and lists. Type
// reference chains (`TypeRef::OfType`) are copied, compared, written and
// destroyed without recursion on their length, and reading refuses chains
// longer than `kMaxTypeRefDepth`. A `Data` has no lock: built by one caller,
// it may afterwards be read from any number of threads.
#ifndef QUORB_PKG_INTROSPECTION_DATA_H_
#define QUORB_PKG_INTROSPECTION_DATA_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "libs/pkgerrors/error.h"

namespace quorb::pkg::introspection {

// The kind of a type. The values are not those of the GraphQL type-kind
// enumeration; only the text form reaches JSON.
enum class TypeKind : int {
  SCALAR = 0,
  LIST = 1,
  NON_NULL = 2,
  OBJECT = 3,
  ENUM = 4,
  INTERFACE = 5,
  UNION = 6,
  INPUT_OBJECT = 7,
};

// The text form: "SCALAR", "LIST", ...; "__TypeKind(9)" for a value outside
// the enumeration.
std::string String(TypeKind kind);
// The bytes of `String`.
std::string MarshalText(TypeKind kind);
// `String` between double quotes, unescaped (no text form needs escaping).
std::string MarshalJSON(TypeKind kind);
// The kind of an exact (case-sensitive, untrimmed) text form, or the error
// "<text> is not a valid __TypeKind".
Expected<TypeKind> ParseTypeKind(std::string_view text);
// Stores the kind of `text` in `kind`; on an unknown text returns the error
// of `ParseTypeKind` and leaves `kind` unchanged.
Error UnmarshalText(std::string_view text, TypeKind& kind);

// The longest type reference chain that reading accepts (wrappers and the
// named type counted alike). Schema types nest far less.
inline constexpr int kMaxTypeRefDepth = 512;

// A possibly wrapped reference to a named type: LIST and NON_NULL wrap the
// reference in `OfType`; a named type has its kind and name and no OfType.
struct TypeRef {
  TypeKind Kind = TypeKind::SCALAR;
  std::optional<std::string> Name;
  std::unique_ptr<TypeRef> OfType;

  TypeRef() = default;
  TypeRef(TypeKind kind, std::optional<std::string> name) : Kind(kind), Name(std::move(name)) {}
  TypeRef(const TypeRef& other);
  TypeRef& operator=(const TypeRef& other);
  TypeRef(TypeRef&&) noexcept = default;
  TypeRef& operator=(TypeRef&& other) noexcept;
  ~TypeRef();

  // A wrapper of `kind` (LIST or NON_NULL) around `inner`.
  static TypeRef Wrap(TypeKind kind, TypeRef inner);
  // The number of links of the chain, this one included.
  int Depth() const;

  friend bool operator==(const TypeRef& a, const TypeRef& b);
};

// The name of a root operation type.
struct TypeName {
  std::string Name;
  friend bool operator==(const TypeName&, const TypeName&) = default;
};

// An argument or an input object field.
struct InputValue {
  std::string Name;
  std::string Description;
  TypeRef Type;
  // GraphQL value text ("10", "\"x\"", "{a: 1,b: [1,2]}"); absent: none.
  std::optional<std::string> DefaultValue;
  friend bool operator==(const InputValue&, const InputValue&) = default;
};

struct Field {
  std::string Name;
  std::string Description;
  std::optional<std::vector<InputValue>> Args;
  TypeRef Type;
  bool IsDeprecated = false;
  std::optional<std::string> DeprecationReason;
  friend bool operator==(const Field&, const Field&) = default;
};

struct EnumValue {
  std::string Name;
  std::string Description;
  bool IsDeprecated = false;
  std::optional<std::string> DeprecationReason;
  friend bool operator==(const EnumValue&, const EnumValue&) = default;
};

// One named type of the schema.
struct FullType {
  TypeKind Kind = TypeKind::SCALAR;
  std::string Name;
  std::string Description;
  std::optional<std::vector<Field>> Fields;
  std::optional<std::vector<InputValue>> InputFields;
  std::optional<std::vector<TypeRef>> Interfaces;
  std::optional<std::vector<EnumValue>> EnumValues;
  std::optional<std::vector<TypeRef>> PossibleTypes;
  friend bool operator==(const FullType&, const FullType&) = default;
};

// A directive definition.
struct Directive {
  std::string Name;  // without the at sign
  std::string Description;
  std::optional<std::vector<std::string>> Locations;
  std::optional<std::vector<InputValue>> Args;
  bool IsRepeatable = false;
  friend bool operator==(const Directive&, const Directive&) = default;
};

struct Schema {
  std::optional<TypeName> QueryType;
  std::optional<TypeName> MutationType;
  std::optional<TypeName> SubscriptionType;
  std::optional<std::vector<FullType>> Types;
  std::optional<std::vector<Directive>> Directives;

  // The query, mutation and subscription root type names; "" for an absent
  // root.
  std::tuple<std::string_view, std::string_view, std::string_view> TypeNames() const;

  friend bool operator==(const Schema&, const Schema&) = default;
};

struct Data {
  introspection::Schema Schema;
  friend bool operator==(const Data&, const Data&) = default;
};

// Records as the constructors of the data model make them: every list
// present and empty, every reference absent, kinds SCALAR, flags false.
introspection::Schema NewSchema();
FullType NewFullType();
Field NewField();
Directive NewDirective();

// ---------------------------------------------------------------------------
// JSON form.

// Writes a record as its JSON object.
void WriteJson(libs::base::JsonWriter& w, const Data& data);
void WriteJson(libs::base::JsonWriter& w, const introspection::Schema& schema);
void WriteJson(libs::base::JsonWriter& w, const FullType& type);
void WriteJson(libs::base::JsonWriter& w, const Field& field);
void WriteJson(libs::base::JsonWriter& w, const InputValue& value);
void WriteJson(libs::base::JsonWriter& w, const EnumValue& value);
void WriteJson(libs::base::JsonWriter& w, const Directive& directive);
void WriteJson(libs::base::JsonWriter& w, const TypeRef& ref);

// The compact JSON text of `data` ({"__schema":{...}}).
std::string MarshalData(const Data& data);

// Reads `Data` from a JSON text (an object with the member "__schema").
// Errors: the reader's for text that is not JSON; "json: cannot unmarshal
// <JSON type> into <record>.<key> of type <type>" for a member of the wrong
// JSON type; "<text> is not a valid __TypeKind" for an unknown kind; "json:
// type reference nested deeper than 512 levels" for a too long chain.
Expected<Data> UnmarshalData(std::string_view json);
// The same from an already decoded JSON value (the "data" member of an
// introspection answer, say). Null reads as empty data.
Expected<Data> ReadData(const libs::base::JsonValue& value);

}  // namespace quorb::pkg::introspection

#endif  // QUORB_PKG_INTROSPECTION_DATA_H_
