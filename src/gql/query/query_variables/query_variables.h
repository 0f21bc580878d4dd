// Which variable values of a request may be kept for analytics.
//
// The settings can name arguments (`OmitArgs`: type, field, argument) and
// input-object fields (`OmitInputFields`: input type, field) whose values
// must not be kept. `VariableCollector` reads an operation document against
// the schema and finds, for every variable, the arguments it feeds (at any
// depth of their values), the input-object fields of literals it is reached
// through, and the type expected where it first stands. `OmitVariables` then
// leaves out every variable that feeds an omitted argument or is written
// under an omitted input field, and cuts omitted input fields out of the
// values that stay, at any depth of nested input objects and lists.
//
// Fields are followed from the schema's root type of each operation (as the
// schema definition names it), below object- and interface-typed fields and
// through inline fragments (a type condition switches the type fields are
// found on); a field, type or input field that the schema lacks ends that
// branch quietly. Operations without variable definitions are not read.
// Selections and values are followed with explicit stacks, so deep
// documents and deep values are safe on small host stacks.
//
// Ownership and threads: a collector serves one operation on one thread and
// keeps views into both documents, which must outlive it and are only read
// (the schema document may be shared with other threads).
#ifndef QUORB_GQL_QUERY_QUERY_VARIABLES_QUERY_VARIABLES_H_
#define QUORB_GQL_QUERY_QUERY_VARIABLES_QUERY_VARIABLES_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config_service/config.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "libs/base/json_value.h"
#include "pkg/ast/document.h"

namespace quorb::gql::query::query_variables {

class VariableCollector {
 public:
  // An argument a variable feeds.
  struct argument {
    std::string_view typeName;  // the type the field was found on
    std::string_view fieldName;
    std::string_view argumentName;
  };
  // A field of an input-object literal through which a variable is reached.
  struct object {
    std::string_view inputTypeName;
    std::string_view fieldName;
  };
  struct variableUsage {
    std::vector<argument> wholeArgument;
    std::vector<object> insideArgument;
    // The type expected where the variable first stands; null for an
    // argument the field does not declare.
    const schema::schema_ast::TypeDefinition* ofType = nullptr;
  };

  // Reads every operation of `operation` that has variable definitions.
  VariableCollector(const schema::schema_ast::SchemaDocument& schema, const pkg::ast::Document& operation);

  // The values to keep of `values` (an object of variable values; any other
  // value, null included, comes back as it is). With `settings` null or not
  // `Enabled` the values come back unchanged; otherwise without the
  // variables to leave out and with omitted input fields cut out of the
  // others (only when `OmitInputFields` is given). Variables that no
  // argument uses stay whole.
  libs::base::JsonValue OmitVariables(libs::base::JsonValue values,
                                      const config_service::CollectVariableValues* settings) const;

  // The usage found for a variable, or null.
  const variableUsage* Usage(std::string_view variable) const;

 private:
  // A type fields are found on: an object type or an interface.
  struct Container {
    const schema::schema_ast::FieldMap* fields = nullptr;
    std::string_view name;
  };

  Container Resolve(std::string_view type_name) const;
  void findArgumentVariableUsage(int32_t root_set, Container root);
  void findVariableUsage(const pkg::ast::Value& value, const argument& whole,
                         const schema::schema_ast::TypeDefinition* type);
  void trimValue(libs::base::JsonValue& value, const schema::schema_ast::TypeDefinition& type,
                 const config_service::CollectVariableValues& settings) const;

  // A value still to read: `depth` is the number of object fields of the
  // enclosing literals; a value reached through an object field carries
  // that field.
  struct PendingValue {
    pkg::ast::Value value;
    const schema::schema_ast::TypeDefinition* type;
    size_t depth;
    std::optional<object> through;
  };

  const schema::schema_ast::SchemaDocument& schema_;
  const pkg::ast::Document& operation_;
  std::unordered_map<std::string_view, variableUsage> usage_;
  // Reused between arguments.
  std::vector<PendingValue> values_;
  std::vector<object> inside_;
};

// Same as the constructor.
VariableCollector NewVariablesCollector(const schema::schema_ast::SchemaDocument& schema,
                                        const pkg::ast::Document& operation);

}  // namespace quorb::gql::query::query_variables

#endif  // QUORB_GQL_QUERY_QUERY_VARIABLES_QUERY_VARIABLES_H_
