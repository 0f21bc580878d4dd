// A walker over the keyed schema model: visits every element of a
// `SchemaDocument` and calls the visitors registered for its kind, keeping
// the path of enclosing elements.
//
// Visitors receive the document's own nodes and may change them. A walker
// and its document belong to one thread during a walk. Registrations and
// errors persist from walk to walk until Reset. Elements within a group
// are visited in no fixed order.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_WALKER_SCHEMA_WALKER_H_
#define QUORB_GQL_SCHEMA_SCHEMA_WALKER_SCHEMA_WALKER_H_

#include <string>
#include <string_view>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_ast/schema_ast.h"

namespace quorb::gql::schema::schema_walker {

namespace ast = schema_ast;

// The numbers index the text table behind String, and IsTypeNode needs kScalar to kInput to stay
// contiguous. A new value needs a matching text at the same index.
enum class NodeType : int {
  kUndefined = 0,
  kScalar = 1,
  kObject = 2,
  kInterface = 3,
  kUnion = 4,
  kEnum = 5,
  kInput = 6,
  kUnionMember = 7,
  kEnumValue = 8,
  kSchema = 9,
  kDirectiveDefinition = 10,
  kDirective = 11,
  kField = 12,
  kArgument = 13,
};
// "undefined", "scalar", "object", ...; "" for other values.
std::string_view String(NodeType t);

// One element of the path.
struct Node {
  // The element's key or directive name, and "schema" for the schema node. Enum values and union
  // members carry the name of the enum or union they belong to.
  std::string Name;
  NodeType Type = NodeType::kUndefined;
  // Copied from the element's Extend flag. Enum values and union members take it from their
  // parent; it is false for fields, arguments, directives and directive definitions.
  bool Extension = false;
  // Arguments, enum values and union members have the position of the field or type that contains
  // them.
  ast::Position Position;

  // True for the numbers 1 to 6. The schema node (9) and the parts of a type, such as a field
  // (12), are not type nodes.
  bool IsTypeNode() const { return Type >= NodeType::kScalar && Type <= NodeType::kInput; }
  // "object:Query".
  std::string String() const;
};

// Called at most once in a walk, and not at all if the document has no schema node.
struct VisitSchemaDefinitionVisitor {
  virtual ~VisitSchemaDefinitionVisitor() = default;
  virtual void VisitSchemaDefinition(ast::Schema& node) = 0;
};
// Called once for each root operation the schema node names, after that node's directives. It gets
// views instead of a node, so it cannot change the entry, and should copy what it wants to keep.
struct VisitOperationTypeDefinitionVisitor {
  virtual ~VisitOperationTypeDefinitionVisitor() = default;
  virtual void VisitOperationTypeDefinition(std::string_view kind, std::string_view type_name) = 0;
};
// Called before the scalar's directives are filtered, so the node still shows all of them. The
// same holds for the other visitors of elements with directives.
struct VisitScalarTypeDefinitionVisitor {
  virtual ~VisitScalarTypeDefinitionVisitor() = default;
  virtual void VisitScalarTypeDefinition(ast::Scalar& node) = 0;
};
// Called before the enum's directives and values are walked, so changes made here affect what
// follows.
struct VisitEnumTypeDefinitionVisitor {
  virtual ~VisitEnumTypeDefinitionVisitor() = default;
  virtual void VisitEnumTypeDefinition(ast::Enum& node) = 0;
};
// The path does not tell which value this is, since its last node is named after the enum; use the
// node passed in.
struct VisitEnumValueDefinitionVisitor {
  virtual ~VisitEnumValueDefinitionVisitor() = default;
  virtual void VisitEnumValueDefinition(ast::EnumValue& node) = 0;
};
// Called before the union's directives and members.
struct VisitUnionTypeDefinitionVisitor {
  virtual ~VisitUnionTypeDefinitionVisitor() = default;
  virtual void VisitUnionTypeDefinition(ast::Union& node) = 0;
};
// As with enum values, the last path node names the union, so the member is known only from the
// argument.
struct VisitUnionMemberDefinitionVisitor {
  virtual ~VisitUnionMemberDefinitionVisitor() = default;
  virtual void VisitUnionMemberDefinition(ast::UnionValue& node) = 0;
};
// Called before the object's directives and fields.
struct VisitObjectTypeDefinitionVisitor {
  virtual ~VisitObjectTypeDefinitionVisitor() = default;
  virtual void VisitObjectTypeDefinition(ast::Type& node) = 0;
};
// Called before the interface's directives and fields.
struct VisitInterfaceTypeDefinitionVisitor {
  virtual ~VisitInterfaceTypeDefinitionVisitor() = default;
  virtual void VisitInterfaceTypeDefinition(ast::Interface& node) = 0;
};
// Called before the input's directives; its fields then go to the field visitors.
struct VisitInputTypeDefinitionVisitor {
  virtual ~VisitInputTypeDefinitionVisitor() = default;
  virtual void VisitInputTypeDefinition(ast::Input& node) = 0;
};
// Called for the definition alone. A visitor interested in its arguments has to go through them
// itself.
struct VisitDirectiveDefinitionVisitor {
  virtual ~VisitDirectiveDefinitionVisitor() = default;
  virtual void VisitDirectiveDefinition(ast::DirectiveDefinition& node) = 0;
};
// Called for directives applied to the schema, types, enum values, fields and arguments. The index
// is the place in the list after filtering.
struct VisitDirectiveVisitor {
  virtual ~VisitDirectiveVisitor() = default;
  virtual void VisitDirective(int index, ast::Directive& node) = 0;
};
// Serves objects, interfaces and inputs alike; the type of the first node in Path() tells which
// one the field belongs to.
struct VisitFieldDefinitionVisitor {
  virtual ~VisitFieldDefinitionVisitor() = default;
  virtual void VisitFieldDefinition(ast::Field& node) = 0;
};
// The node is a temporary copy that is stored back after its directives are walked. Changes are
// kept, but a pointer to it must not be held after the call.
struct VisitArgumentDefinitionVisitor {
  virtual ~VisitArgumentDefinitionVisitor() = default;
  virtual void VisitArgumentDefinition(ast::Argument& node) = 0;
};
// Called for every node put on the path, before the visitors for that kind of element, which suits
// code that only needs names, kinds and positions.
struct VisitNodeDefinitionVisitor {
  virtual ~VisitNodeDefinitionVisitor() = default;
  virtual void VisitNodeDefinition(const Node& node) = 0;
};
// Decides on each directive before any directive visitor sees the list. Removal changes the
// document itself, not just what is visited.
struct FilterDirectiveVisitor {
  virtual ~FilterDirectiveVisitor() = default;
  // True removes the directive.
  virtual bool FilterDirective(const ast::Directive& node) = 0;
};

// Typical use is to register visitors, call Walk, then read Errors. Visitors of one kind run in
// the order they were registered, and one registered twice is called twice. Visitors usually keep
// a pointer to the walker to reach Doc, Path and Error during their calls.
class Walker {
 public:
  // Visitors are not owned; they must outlive their registration.
  void RegisterVisitSchemaDefinitionVisitor(VisitSchemaDefinitionVisitor* v) { schema_.push_back(v); }
  void RegisterVisitOperationTypeDefinitionVisitor(VisitOperationTypeDefinitionVisitor* v) { operation_.push_back(v); }
  void RegisterVisitScalarTypeDefinitionVisitor(VisitScalarTypeDefinitionVisitor* v) { scalar_.push_back(v); }
  void RegisterVisitEnumTypeDefinitionVisitor(VisitEnumTypeDefinitionVisitor* v) { enum_.push_back(v); }
  void RegisterVisitEnumValueDefinitionVisitor(VisitEnumValueDefinitionVisitor* v) { enum_value_.push_back(v); }
  void RegisterVisitUnionTypeDefinitionVisitor(VisitUnionTypeDefinitionVisitor* v) { union_.push_back(v); }
  void RegisterVisitUnionMemberDefinitionVisitor(VisitUnionMemberDefinitionVisitor* v) { union_member_.push_back(v); }
  void RegisterVisitObjectTypeDefinitionVisitor(VisitObjectTypeDefinitionVisitor* v) { object_.push_back(v); }
  void RegisterVisitInterfaceTypeDefinitionVisitor(VisitInterfaceTypeDefinitionVisitor* v) { interface_.push_back(v); }
  void RegisterVisitInputTypeDefinitionVisitor(VisitInputTypeDefinitionVisitor* v) { input_.push_back(v); }
  void RegisterVisitDirectiveDefinitionVisitor(VisitDirectiveDefinitionVisitor* v) { directive_def_.push_back(v); }
  void RegisterVisitDirectiveVisitor(VisitDirectiveVisitor* v) { directive_.push_back(v); }
  void RegisterVisitFieldDefinitionVisitor(VisitFieldDefinitionVisitor* v) { field_.push_back(v); }
  void RegisterVisitArgumentDefinitionVisitor(VisitArgumentDefinitionVisitor* v) { argument_.push_back(v); }
  // These visitors run for elements of every kind, in addition to the visitors of that kind.
  void RegisterVisitNodeDefinitionVisitor(VisitNodeDefinitionVisitor* v) { node_.push_back(v); }
  // Replaces the filter registered before.
  void RegisterFilterDirectiveVisitor(FilterDirectiveVisitor* v) { filter_ = v; }

  // Removes every visitor and the filter and empties the errors.
  void Reset();
  // Appends an error; null is ignored.
  void Error(gqltypes::ErrorRef e) {
    if (e) errors_.push_back(std::move(e));
  }
  // The errors so far, as one list.
  gqltypes::GqlErrors Errors() const { return gqltypes::GqlErrors(errors_); }

  // Null before the first walk. Afterwards it still points to the last document walked, which the
  // walker does not own.
  ast::SchemaDocument* Doc() const { return doc_; }
  // The live path, outermost element first. It changes as the walk moves on, so copy it to keep
  // it.
  const std::vector<Node>& Path() const { return path_; }
  // Looks at the whole path, including the current element.
  bool PathHasNodeType(NodeType t) const;
  // Looks only at the innermost element, and is false when the path is empty.
  bool IsCurrentNodeType(NodeType t) const { return !path_.empty() && path_.back().Type == t; }

  // One traversal of the document.
  void Walk(ast::SchemaDocument& doc);

 private:
  // Adds to the path without removing; each caller restores the path itself.
  void enter(Node node);
  // Applies the filter to the list, then visits what remains.
  void directives(ast::DirectiveList& list);
  // Visits the fields with their directives and arguments, and leaves the path as it found it.
  void fields(ast::FieldMap& fields);

  std::vector<VisitSchemaDefinitionVisitor*> schema_;
  std::vector<VisitOperationTypeDefinitionVisitor*> operation_;
  std::vector<VisitScalarTypeDefinitionVisitor*> scalar_;
  std::vector<VisitEnumTypeDefinitionVisitor*> enum_;
  std::vector<VisitEnumValueDefinitionVisitor*> enum_value_;
  std::vector<VisitUnionTypeDefinitionVisitor*> union_;
  std::vector<VisitUnionMemberDefinitionVisitor*> union_member_;
  std::vector<VisitObjectTypeDefinitionVisitor*> object_;
  std::vector<VisitInterfaceTypeDefinitionVisitor*> interface_;
  std::vector<VisitInputTypeDefinitionVisitor*> input_;
  std::vector<VisitDirectiveDefinitionVisitor*> directive_def_;
  std::vector<VisitDirectiveVisitor*> directive_;
  std::vector<VisitFieldDefinitionVisitor*> field_;
  std::vector<VisitArgumentDefinitionVisitor*> argument_;
  std::vector<VisitNodeDefinitionVisitor*> node_;
  // Null keeps every directive.
  FilterDirectiveVisitor* filter_ = nullptr;

  ast::SchemaDocument* doc_ = nullptr;
  // The first node is the top-level element; fields, arguments and directives follow as the walk
  // goes deeper.
  std::vector<Node> path_;
  // Not cleared by Walk, so a second walk without Reset adds to the errors of the first.
  std::vector<gqltypes::ErrorRef> errors_;
};

}  // namespace quorb::gql::schema::schema_walker

#endif  // QUORB_GQL_SCHEMA_SCHEMA_WALKER_SCHEMA_WALKER_H_
