/*
 * Walks a schema document group by group: the schema node, scalars, enums, unions, objects,
 * interfaces, inputs and finally directive definitions. For each element the walker pushes a path
 * node, tells the node visitors, calls the visitors of that kind, and then goes on to its
 * directives and children. The helpers for directives and fields are shared by the groups that
 * have them. The path, the current document and the errors live in the walker, where visitors read
 * them during their calls.
 */
#include "gql/schema/schema_walker/schema_walker.h"

namespace quorb::gql::schema::schema_walker {

std::string_view String(NodeType t) {
  // Indexed by the number of the NodeType, so the order must match the enum.
  static constexpr std::string_view kTexts[] = {"undefined", "scalar",    "object", "interface", "union",
                                                "enum",      "input",     "unionMember", "enumValue", "schema",
                                                "directiveDefinition", "directive", "field", "argument"};
  auto i = static_cast<int>(t);
  // Covers values cast from other integers, such as 14, which is one past the table.
  if (i < 0 || i >= static_cast<int>(std::size(kTexts))) return {};
  return kTexts[i];
}

std::string Node::String() const { return std::string(schema_walker::String(Type)) + ":" + Name; }

// The path and the document pointer of the last walk are left as they are.
void Walker::Reset() {
  schema_.clear();
  operation_.clear();
  scalar_.clear();
  enum_.clear();
  enum_value_.clear();
  union_.clear();
  union_member_.clear();
  object_.clear();
  interface_.clear();
  input_.clear();
  directive_def_.clear();
  directive_.clear();
  field_.clear();
  argument_.clear();
  node_.clear();
  filter_ = nullptr;
  errors_.clear();
}

bool Walker::PathHasNodeType(NodeType t) const {
  for (const auto& n : path_) {
    if (n.Type == t) return true;
  }
  return false;
}

// Pushes before calling, so node visitors see the new element at the end of Path(). The caller has
// to remove it again.
void Walker::enter(Node node) {
  path_.push_back(std::move(node));
  for (auto* v : node_) v->VisitNodeDefinition(path_.back());
}

void Walker::directives(ast::DirectiveList& list) {
  // The whole list is filtered before the first visit, so indexes count only what is kept: if @a
  // is dropped from @a @b, @b is visited with index 0.
  if (filter_) {
    ast::DirectiveList kept;
    for (const auto& d : list) {
      if (!filter_->FilterDirective(*d)) kept.push_back(d);
    }
    list = std::move(kept);
  }
  // The size is read again on each turn because a visitor may shorten the list.
  for (size_t i = 0; i < list.size(); ++i) {
    // Visitors may edit the list; hold the directive itself.
    auto d = list[i];
    enter(Node{d->Name, NodeType::kDirective, false, d->Position});
    for (auto* v : directive_) v->VisitDirective(static_cast<int>(i), *d);
    path_.pop_back();
  }
}

void Walker::fields(ast::FieldMap& fields) {
  for (auto& [key, field] : fields) {
    auto f = field;
    enter(Node{key, NodeType::kField, false, f->Position});
    for (auto* v : field_) v->VisitFieldDefinition(*f);
    directives(f->Directives);
    for (auto& [arg_key, arg] : f->Args) {
      // The argument's node carries the position of its field, not its own.
      enter(Node{arg_key, NodeType::kArgument, false, f->Position});
      // Visitors and the filter work on a copy, which is stored back afterwards. Without that last
      // step their changes would not reach the document.
      ast::Argument copy = arg;
      for (auto* v : argument_) v->VisitArgumentDefinition(copy);
      directives(copy.Directives);
      arg = std::move(copy);
      path_.pop_back();
    }
    path_.pop_back();
  }
}

void Walker::Walk(ast::SchemaDocument& doc) {
  doc_ = &doc;
  // A walk ends with its last elements still on the path, so they are cleared here.
  path_.clear();
  // Starts a top-level element: the path is reduced to this one node.
  auto group = [&](std::string_view key, NodeType type, bool extension, const ast::Position& pos) {
    path_.clear();
    enter(Node{std::string(key), type, extension, pos});
  };
  if (doc.Schema) {
    auto s = doc.Schema;
    group("schema", NodeType::kSchema, s->Extend, s->Position);
    for (auto* v : schema_) v->VisitSchemaDefinition(*s);
    directives(s->Directives);
    // Operations get no node of their own; during these calls the path still ends at the schema.
    for (const auto& [kind, name] : s->Operations) {
      for (auto* v : operation_) v->VisitOperationTypeDefinition(kind, name);
    }
  }
  for (auto& [key, node] : doc.Scalars) {
    auto n = node;
    group(key, NodeType::kScalar, n->Extend, n->Position);
    for (auto* v : scalar_) v->VisitScalarTypeDefinition(*n);
    directives(n->Directives);
  }
  for (auto& [key, node] : doc.Enums) {
    auto n = node;
    group(key, NodeType::kEnum, n->Extend, n->Position);
    for (auto* v : enum_) v->VisitEnumTypeDefinition(*n);
    directives(n->Directives);
    for (auto& [vkey, value] : n->Values) {
      auto ev = value;
      // Cuts the path back to the enum, which removes the previous value. The new node takes the
      // enum's key as its name, so a path reads "enum:E/enumValue:E".
      path_.resize(1);
      enter(Node{key, NodeType::kEnumValue, n->Extend, n->Position});
      for (auto* v : enum_value_) v->VisitEnumValueDefinition(*ev);
      directives(ev->Directives);
    }
  }
  for (auto& [key, node] : doc.Unions) {
    auto n = node;
    group(key, NodeType::kUnion, n->Extend, n->Position);
    for (auto* v : union_) v->VisitUnionTypeDefinition(*n);
    directives(n->Directives);
    for (auto& [mkey, member] : n->Values) {
      auto m = member;
      // As for enum values, the node is named after the union, not the member. No directives are
      // walked for members.
      path_.resize(1);
      enter(Node{key, NodeType::kUnionMember, n->Extend, n->Position});
      for (auto* v : union_member_) v->VisitUnionMemberDefinition(*m);
    }
  }
  for (auto& [key, node] : doc.Types) {
    auto n = node;
    group(key, NodeType::kObject, n->Extend, n->Position);
    for (auto* v : object_) v->VisitObjectTypeDefinition(*n);
    directives(n->Directives);
    fields(n->Fields);
  }
  for (auto& [key, node] : doc.Interfaces) {
    auto n = node;
    group(key, NodeType::kInterface, n->Extend, n->Position);
    for (auto* v : interface_) v->VisitInterfaceTypeDefinition(*n);
    directives(n->Directives);
    fields(n->Fields);
  }
  for (auto& [key, node] : doc.Inputs) {
    auto n = node;
    group(key, NodeType::kInput, n->Extend, n->Position);
    for (auto* v : input_) v->VisitInputTypeDefinition(*n);
    directives(n->Directives);
    // Input fields go through the same field visitors as those of objects and interfaces.
    fields(n->Fields);
  }
  for (auto& [key, node] : doc.DirectiveDefinitions) {
    auto n = node;
    group(key, NodeType::kDirectiveDefinition, false, n->Position);
    // Only the definition is visited; its arguments and their directives are not.
    for (auto* v : directive_def_) v->VisitDirectiveDefinition(*n);
  }
}

}  // namespace quorb::gql::schema::schema_walker
