/*
 * Finds where the variables of an operation are used and removes the values that the settings
 * exclude. The constructor does all the reading: it follows each operation's selections from the
 * root type and hands argument values to `findVariableUsage`, which fills `usage_`. Afterwards
 * `usage_` is only read: `OmitVariables` looks up each request variable there, then drops it whole
 * or lets `trimValue` cut fields out of it. Both walks over the document keep its order, because a
 * variable's first use decides the type its value is trimmed by.
 */
#include "gql/query/query_variables/query_variables.h"

#include <string>
#include <utility>

#include "gql/schema/schema_utils/schema_utils.h"

namespace quorb::gql::query::query_variables {

namespace ast = pkg::ast;
namespace sast = schema::schema_ast;
using libs::base::JsonValue;

// Usage is keyed by variable name alone, so uses of `$v` in two operations of one document merge
// into one record.
VariableCollector::VariableCollector(const sast::SchemaDocument& schema, const ast::Document& operation)
    : schema_(schema), operation_(operation) {
  for (const ast::Node& node : operation.RootNodes) {
    if (node.Kind != ast::NodeKindOperationDefinition) continue;
    const ast::OperationDefinition& op = operation.OperationDefinitions[node.Ref];
    // An operation written with an empty set ("{ }") has none.
    if (!op.HasVariableDefinitions || op.VariableDefinitions.Refs.empty() || !op.HasSelections) continue;
    const std::string_view keyword = ast::OperationKeyword(op.OperationType);
    if (schema::schema_utils::ImplicitTypeName(keyword).empty()) continue;
    // The root type as the schema definition names it.
    const Container container = Resolve(schema::schema_utils::GetRootOperationTypeName(schema, keyword));
    // Such an operation adds no usage, so its variables are later treated as unused.
    if (container.fields == nullptr) continue;
    findArgumentVariableUsage(op.SelectionSet, container);
  }
}

VariableCollector NewVariablesCollector(const sast::SchemaDocument& schema, const ast::Document& operation) {
  return VariableCollector(schema, operation);
}

VariableCollector::Container VariableCollector::Resolve(std::string_view type_name) const {
  // `name` views the schema's own string, not `type_name`, so usage records do not depend on the
  // caller's text. A name in neither map gives null `fields`, which callers take as the end of a
  // branch.
  if (const sast::Type* type = schema_.Types.Get(type_name)) return Container{&type->Fields, type->Name};
  if (const sast::Interface* iface = schema_.Interfaces.Get(type_name)) return Container{&iface->Fields, iface->Name};
  return Container{};
}

const VariableCollector::variableUsage* VariableCollector::Usage(std::string_view variable) const {
  auto it = usage_.find(variable);
  return it == usage_.end() ? nullptr : &it->second;
}

void VariableCollector::findArgumentVariableUsage(int32_t root_set, Container root) {
  // Selections still to read, each with the type its fields are found on;
  // taken in document order.
  struct Pending {
    ast::Selection selection;
    Container on;
  };
  std::vector<Pending> stack;
  auto push_set = [&](int32_t set, Container on) {
    const auto refs = operation_.Refs.View(operation_.SelectionSets[set].SelectionRefs);
    // Pushed in reverse because the stack pops from the back: for `{ a b }`, `a` comes out first,
    // and the selections below it are read before `b`.
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) stack.push_back(Pending{operation_.Selections[*it], on});
  };
  push_set(root_set, root);
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    if (p.selection.Kind == ast::SelectionKindInlineFragment) {
      const ast::InlineFragment& fragment = operation_.InlineFragments[p.selection.Ref];
      if (!fragment.HasSelections) continue;
      Container on = p.on;
      if (fragment.TypeCondition.Type != -1) on = Resolve(operation_.InlineFragmentTypeConditionName(p.selection.Ref));
      if (on.fields == nullptr) continue;
      push_set(fragment.SelectionSet, on);
      continue;
    }
    // A spread of a named fragment is passed over, so uses inside it are found only if the
    // fragment was inlined beforehand.
    if (p.selection.Kind != ast::SelectionKindField || p.on.fields == nullptr) continue;
    const int32_t field_ref = p.selection.Ref;
    const std::string_view name = operation_.FieldNameBytes(field_ref);
    const sast::Field* definition = p.on.fields->Get(name);
    if (definition == nullptr) continue;
    for (const int32_t arg : operation_.FieldArguments(field_ref)) {
      const std::string_view arg_name = operation_.ArgumentNameBytes(arg);
      const sast::Argument* declared = definition->Args.Get(arg_name);
      // An argument the field does not declare is still recorded, with a null type: `OmitArgs` can
      // match it by name, but its value is not trimmed.
      findVariableUsage(operation_.ArgumentValue(arg), argument{p.on.name, definition->Name, arg_name},
                        declared != nullptr ? &declared->Type : nullptr);
    }
    const ast::Field& field = operation_.Fields[field_ref];
    if (!field.HasSelections || field.SelectionSet < 0) continue;
    const Container next = Resolve(definition->Type.Name());
    if (next.fields == nullptr) continue;
    push_set(field.SelectionSet, next);
  }
}

void VariableCollector::findVariableUsage(const ast::Value& root, const argument& whole,
                                          const sast::TypeDefinition* root_type) {
  // Values still to read, depth first in document order.
  std::vector<PendingValue>& stack = values_;
  std::vector<object>& inside = inside_;
  stack.clear();
  stack.push_back(PendingValue{root, root_type, 0, std::nullopt});
  while (!stack.empty()) {
    const PendingValue p = stack.back();
    stack.pop_back();
    // Cuts the path back to the fields that enclose this value. For `{name: $p, address: {street:
    // $p}}` the first use records `NewUser.name`; `address` has depth 0, so `name` is dropped
    // before `address` is added; `street` has depth 1, so the second use records `NewUser.address`
    // and `Address.street`. The root's depth 0 also clears what the previous argument left.
    inside.resize(p.depth);
    if (p.through) inside.push_back(*p.through);
    switch (p.value.Kind) {
      case ast::ValueKindVariable: {
        const std::string_view name = operation_.VariableValueNameBytes(p.value.Ref);
        auto [it, created] = usage_.try_emplace(name);
        variableUsage& u = it->second;
        // Set on the first use only, even when that type is null; a later use does not replace it.
        if (created) u.ofType = p.type;
        u.wholeArgument.push_back(whole);
        u.insideArgument.insert(u.insideArgument.end(), inside.begin(), inside.end());
        break;
      }
      case ast::ValueKindList: {
        // A list literal takes off one list level: under `[[NewUser]]` the outer items expect
        // `[NewUser]`, the inner ones `NewUser`. Where no list is expected the type stays.
        const sast::TypeDefinition* element = p.type != nullptr && p.type->List ? p.type->List.get() : p.type;
        const auto items = operation_.Refs.View(operation_.ListValues[p.value.Ref].Refs);
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
          stack.push_back(PendingValue{operation_.Values[*it], element, inside.size(), std::nullopt});
        }
        break;
      }
      case ast::ValueKindObject: {
        // An object stands for an input object, also where a list of them
        // is expected.
        const sast::Input* input = p.type != nullptr ? schema_.Inputs.Get(p.type->Name()) : nullptr;
        if (input == nullptr) break;
        const auto fields = operation_.Refs.View(operation_.ObjectValues[p.value.Ref].Refs);
        for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
          const std::string_view field_name = operation_.ObjectFieldNameBytes(*it);
          const sast::Field* declared = input->Fields.Get(field_name);
          if (declared == nullptr) continue;
          stack.push_back(PendingValue{operation_.ObjectFieldValue(*it), &declared->Type, inside.size(),
                                       object{input->Name, declared->Name}});
        }
        break;
      }
      default:
        break;
    }
  }
}

JsonValue VariableCollector::OmitVariables(JsonValue values, const config_service::CollectVariableValues* settings) const {
  if (settings == nullptr || !settings->Enabled || !values.IsObject()) return values;
  JsonValue::Object& vars = values.MutableObject();
  for (auto it = vars.begin(); it != vars.end();) {
    const variableUsage* u = Usage(it->first);
    if (u == nullptr) {
      ++it;
      continue;
    }
    bool omit = false;
    // One match is enough, even if the variable also feeds arguments that are not omitted.
    for (const argument& a : u->wholeArgument) {
      for (const config_service::CollectVariablesOmitArgs& o : settings->OmitArgs) {
        if (o.Type == a.typeName && o.Field == a.fieldName && o.Arg == a.argumentName) omit = true;
      }
    }
    if (!omit && settings->OmitInputFields.Present()) {
      // Each enclosing field counts, not just the innermost: with `NewUser.address` omitted, `$p`
      // in `{address: {street: $p}}` is dropped too.
      for (const object& f : u->insideArgument) {
        for (const config_service::CollectVariablesOmitInput& o : settings->OmitInputFields) {
          if (o.Input == f.inputTypeName && o.Field == f.fieldName) omit = true;
        }
      }
      if (!omit && u->ofType != nullptr) trimValue(it->second, *u->ofType, *settings);
    }
    // `erase` returns the entry after the erased one, so the loop does not use an invalid
    // iterator.
    it = omit ? vars.erase(it) : std::next(it);
  }
  return values;
}

void VariableCollector::trimValue(JsonValue& root, const sast::TypeDefinition& root_type,
                                  const config_service::CollectVariableValues& settings) const {
  // Values still to trim with the type expected there. A list type takes
  // an array element by element, and a single value as its one element.
  std::vector<std::pair<JsonValue*, const sast::TypeDefinition*>> stack{{&root, &root_type}};
  while (!stack.empty()) {
    auto [value, type] = stack.back();
    stack.pop_back();
    if (type->List) {
      if (value->IsArray()) {
        for (JsonValue& element : value->MutableArray()) stack.emplace_back(&element, type->List.get());
      } else {
        stack.emplace_back(value, type->List.get());
      }
      continue;
    }
    if (!value->IsObject()) continue;
    const sast::Input* input = schema_.Inputs.Get(type->TypeName);
    if (input == nullptr) continue;
    JsonValue::Object& members = value->MutableObject();
    // The cut comes before pointers to the remaining members are pushed; otherwise a pending
    // pointer could refer to an erased member.
    for (const config_service::CollectVariablesOmitInput& o : settings.OmitInputFields) {
      if (o.Input == input->Name) members.erase(o.Field);
    }
    for (auto& [name, member] : members) {
      const sast::Field* declared = input->Fields.Get(name);
      // Only members that hold input objects go on. From a `NewUser` without its `password`,
      // `address` is pushed and later loses its own omitted fields, while `name` and `tags` stay
      // as they are.
      if (declared == nullptr || !schema_.Inputs.Has(declared->Type.Name())) continue;
      stack.emplace_back(&member, &declared->Type);
    }
  }
}

}  // namespace quorb::gql::query::query_variables
