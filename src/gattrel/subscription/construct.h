// Subscription texts built from typed records.
//
// A caller may subscribe with a record type instead of a query text:
// `ConstructSubscription` writes a GraphQL subscription whose selection set
// follows the record's fields, whose variable declarations follow the
// variables given, and whose operation name and directives come from
// options.
//
// C++ has no run-time reflection, so records and values are described by the
// small model below: a `Type` tree (kind, name, element, fields with their
// tags) and a `Value` tree over it. A `Value` without a type is "no value":
// the writers walk a type whose value is missing (a null reference, an empty
// list) through it.
//
// Type texts in messages: `Type::text` is how a type is shown in failure
// texts, written like a Go type: "string", "int32", "*string",
// "[]main.Item", "[2]interface {}", "map[string]int", "main.Record".
//
// Thread safety: the functions keep no state; types and values are read only.
#ifndef QUORB_GATTREL_SUBSCRIPTION_CONSTRUCT_H_
#define QUORB_GATTREL_SUBSCRIPTION_CONSTRUCT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gattrel::subscription {

enum class Kind {
  kBool,
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kList,       // a list of any length (`elem`)
  kArray,      // a fixed-size array (`elem`, `length`)
  kMap,        // a map (`key`, `elem`)
  kReference,  // a reference to one value of `elem`, or to none
  kRecord,     // a record with `fields`
  kInterface,  // a value of any type, known only from the value
};

struct Type;

struct Field {
  std::string name = {};  // the field's name in the record
  const Type* type = nullptr;
  bool embedded = false;  // embedded without a name of its own
  // The tag values read by the builder: `graphql` (the text to write, or
  // "-" to leave the field out) and `scalar` (the field takes no selection).
  std::optional<std::string> graphql = {};
  std::optional<std::string> scalar = {};
};

struct Type {
  Kind kind = Kind::kInterface;
  // The type's own name: "string" for the plain text type, the declared
  // name of a named type ("UUID", "Record"), empty for an unnamed list,
  // array, map or reference.
  std::string name = {};
  std::string text = {};  // the type as shown in failure texts (see above)
  const Type* elem = nullptr;
  const Type* key = nullptr;
  int length = 0;
  std::vector<Field> fields = {};
  // The record reads itself from JSON: it is written as a leaf.
  bool reads_json = false;
  // What the zero value's `GetGraphQLType` returns, for a type that names
  // its own GraphQL type.
  std::optional<std::string> graphql_type = {};
};

// A value of a `Type`. Lists and arrays hold their elements in `items`, a
// record its fields in declaration order, a reference its target (none when
// it refers to nothing) and an interface its dynamic value (none when
// empty). A scalar holds its value in `text`: the text itself for the text
// kind, "true"/"false" for a flag, the decimal literal for a number (empty
// is the zero value). The selection writers read only texts; the values
// matter where variables are sent (`VariablesJson`).
struct Value {
  const Type* type = nullptr;  // null: no value
  std::string text = {};
  std::vector<Value> items = {};

  bool Valid() const { return type != nullptr; }
};

// An option of `ConstructSubscription`. Two kinds are understood:
// "operation_name" (`String` is the name) and "operation_directive"
// (`String` is one directive's text, arguments included).
class Option {
 public:
  virtual ~Option() = default;
  virtual std::string Type() const = 0;
  virtual std::string String() const = 0;
};

// The option that names the operation.
class OperationNameOption final : public Option {
 public:
  explicit OperationNameOption(std::string name) : name_(std::move(name)) {}
  std::string Type() const override { return "operation_name"; }
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

struct ConstructOptionsOutput {
  std::string operation_name;
  std::vector<std::string> operation_directives;

  // The directives joined with single blanks, with one blank before and one
  // after; empty when there are none.
  std::string OperationDirectivesString() const;
};

// Variables by name; iteration is in ascending byte order of the names.
using Variables = std::map<std::string, Value>;

// The subscription text for `record`, its variable declarations from
// `variables` (may be null) and its name and directives from `options`.
Expected<std::string> ConstructSubscription(const Value& record, const Variables* variables,
                                            const std::vector<const Option*>& options);

// The options gathered, or "invalid query option type: <type>" for the first
// option of another kind.
Expected<ConstructOptionsOutput> ConstructOptions(const std::vector<const Option*>& options);

// The variables as the JSON object sent with a subscription: texts as
// strings, flags as booleans, numbers as numbers, references and interfaces
// as their target (null for none), lists and arrays as arrays, records as
// objects keyed by field name (an embedded record's fields promoted, "-"
// tagged fields left out). A map, a number that does not read, or nesting
// deeper than 256 fails with "type <type> is not supported as a variable
// value" or "invalid <type> value \"<text>\"".
Expected<libs::base::JsonValue> VariablesJson(const Variables& variables);

// The selection text of `record`; failures are wrapped as
// "failed to write query: ...".
Expected<std::string> Query(const Value& record);

// The variable declarations: "$name:Type" for each, sorted, nothing between.
std::string QueryArguments(const Variables& variables);

// Writes the GraphQL type of `type` to `out`, with "!" when `non_null`.
void WriteArgumentType(std::string& out, const Type* type, bool non_null);

// Writes the selection of `type` with `value` to `out`; `inline_fields`
// writes a record's fields without its braces.
Error WriteQuery(std::string& out, const Type* type, const Value& value, bool inline_fields);

// The element `index` of a list or array value, its target for a reference
// or interface, field `field` of a record; "no value" when `value` is "no
// value" or has no such element.
const Value& IndexSafe(const Value& value, std::size_t index);
const Value& ElemSafe(const Value& value);
const Value& FieldSafe(const Value& value, std::size_t field);

// A field name in lower camel case: "UserName" → "userName", "UserID" →
// "userId"; runs of capitals that are common initialisms (ID, URL, HTTP, ...)
// stay one word.
std::string LowerCamelCase(std::string_view name);

}  // namespace quorb::gattrel::subscription

#endif  // QUORB_GATTREL_SUBSCRIPTION_CONSTRUCT_H_
