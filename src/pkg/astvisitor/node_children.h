// What the walkers meet below each node: the one description of every node
// kind's children, shared by `Walker` and `SimpleWalker` so that both visit
// the same nodes in the same order.
//
// A node kind is a row of QUORB_ASTVISITOR_KINDS (`WalkKind`); its enter
// visitor kind is 2 * row + 1 and its leave visitor kind the next number. A
// node's children come in groups, walked group by group in order: a list of
// refs of one kind, a selection set (one ref), or the locations of a
// directive definition. A group is read from the node's record when the walk
// reaches it, so a visitor that changed the record before sees its change.
#ifndef QUORB_PKG_ASTVISITOR_NODE_CHILDREN_H_
#define QUORB_PKG_ASTVISITOR_NODE_CHILDREN_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/ast/document.h"
#include "pkg/astvisitor/visitor.h"

namespace quorb::pkg::astvisitor {

enum class WalkKind : uint8_t {
#define QUORB_ASTVISITOR_WALK_KIND(Stem, List, PARAMS, ARGS) Stem,
  QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_WALK_KIND)
#undef QUORB_ASTVISITOR_WALK_KIND
};

constexpr VisitorKind EnterKindOf(WalkKind kind) { return static_cast<VisitorKind>(2 * static_cast<int32_t>(kind) + 1); }
constexpr VisitorKind LeaveKindOf(WalkKind kind) { return static_cast<VisitorKind>(2 * static_cast<int32_t>(kind) + 2); }
static_assert(EnterKindOf(WalkKind::Field) == VisitorKind::EnterField);
static_assert(LeaveKindOf(WalkKind::RootOperationTypeDefinition) == VisitorKind::LeaveRootOperationTypeDefinition);

// How a walk treats a node of one kind.
struct NodeTraits {
  // The kind of the node on `Ancestors` and in `CurrentKind`
  // (NodeKindUnknown for kinds the document model does not name).
  ast::NodeKind ast_kind = ast::NodeKindUnknown;
  // On `Ancestors` while its children are walked.
  bool pushed = false;
  // Sets `CurrentKind`/`CurrentRef` before its enter visitors and, when
  // pushed, again before its leave visitors.
  bool reports = false;
  // Number of child groups (0 for leaves).
  int groups = 0;
};

constexpr NodeTraits TraitsOf(WalkKind kind) {
  using K = WalkKind;
  switch (kind) {
    case K::OperationDefinition:
      return {ast::NodeKindOperationDefinition, true, false, 3};  // variables, directives, selection set
    case K::SelectionSet:
      return {ast::NodeKindSelectionSet, true, false, 0};  // its selections: walked by each walker
    case K::Field:
      return {ast::NodeKindField, true, true, 3};  // arguments, directives, selection set
    case K::Argument:
      return {ast::NodeKindArgument, false, true, 0};
    case K::FragmentSpread:
      return {ast::NodeKindFragmentSpread, false, true, 0};
    case K::InlineFragment:
      return {ast::NodeKindInlineFragment, true, true, 2};  // directives, selection set
    case K::FragmentDefinition:
      return {ast::NodeKindFragmentDefinition, true, true, 1};  // selection set
    case K::Document:
      return {ast::NodeKindUnknown, false, false, 0};
    case K::VariableDefinition:
      return {ast::NodeKindVariableDefinition, true, false, 1};  // directives
    case K::Directive:
      return {ast::NodeKindDirective, true, true, 1};  // arguments
    case K::ObjectTypeDefinition:
      return {ast::NodeKindObjectTypeDefinition, true, true, 2};  // directives, field definitions
    case K::FieldDefinition:
      return {ast::NodeKindFieldDefinition, true, true, 2};  // argument definitions, directives
    case K::InputValueDefinition:
      return {ast::NodeKindInputValueDefinition, true, true, 1};  // directives
    case K::InterfaceTypeDefinition:
      return {ast::NodeKindInterfaceTypeDefinition, true, true, 2};
    case K::InterfaceTypeExtension:
      return {ast::NodeKindInterfaceTypeExtension, true, true, 2};
    case K::ObjectTypeExtension:
      return {ast::NodeKindObjectTypeExtension, true, true, 2};
    case K::ScalarTypeDefinition:
      return {ast::NodeKindScalarTypeDefinition, true, true, 1};  // directives
    case K::ScalarTypeExtension:
      return {ast::NodeKindScalarTypeExtension, true, true, 1};
    case K::UnionTypeDefinition:
      return {ast::NodeKindUnionTypeDefinition, true, true, 2};  // directives, member types
    case K::UnionTypeExtension:
      return {ast::NodeKindUnionTypeExtension, true, true, 2};
    case K::UnionMemberType:
      return {ast::NodeKindUnionMemberType, false, true, 0};
    case K::EnumTypeDefinition:
      return {ast::NodeKindEnumTypeDefinition, true, true, 2};  // directives, value definitions
    case K::EnumTypeExtension:
      return {ast::NodeKindEnumTypeExtension, true, true, 2};
    case K::EnumValueDefinition:
      return {ast::NodeKindEnumValueDefinition, true, true, 1};  // directives
    case K::InputObjectTypeDefinition:
      return {ast::NodeKindInputObjectTypeDefinition, true, true, 2};  // directives, input fields
    case K::InputObjectTypeExtension:
      return {ast::NodeKindInputObjectTypeExtension, true, true, 2};
    case K::DirectiveDefinition:
      return {ast::NodeKindDirectiveDefinition, true, true, 2};  // argument definitions, locations
    case K::DirectiveLocation:
      return {ast::NodeKindUnknown, false, false, 0};
    case K::SchemaDefinition:
      return {ast::NodeKindSchemaDefinition, true, true, 2};  // directives, root operation types
    case K::SchemaExtension:
      return {ast::NodeKindSchemaExtension, true, true, 2};
    case K::RootOperationTypeDefinition:
      return {ast::NodeKindUnknown, false, false, 0};
  }
  return {};
}

// A node kind as a type, for code specialised per kind.
template <WalkKind K>
struct KindTag {};

// One group of children.
struct ChildGroup {
  enum class Form : uint8_t {
    kList,          // `refs`, each a node of `kind`; empty when the record has none
    kSelectionSet,  // `selection_set`; -1 when the record has none
    kLocations,     // the locations of the directive definition, ascending
  };
  Form form = Form::kList;
  WalkKind kind = WalkKind::Directive;
  ast::RefList refs;
  int32_t selection_set = -1;
};

namespace children_internal {

inline ChildGroup List(WalkKind kind, bool present, const ast::RefList& refs) {
  ChildGroup group;
  group.form = ChildGroup::Form::kList;
  group.kind = kind;
  if (present) group.refs = refs;
  return group;
}

template <class Record>
ChildGroup Directives(const Record& record) {
  return List(WalkKind::Directive, record.HasDirectives, record.Directives.Refs);
}

inline ChildGroup Selections(bool present, int32_t set) {
  ChildGroup group;
  group.form = ChildGroup::Form::kSelectionSet;
  group.kind = WalkKind::SelectionSet;
  group.selection_set = present ? set : -1;
  return group;
}

// Type-system definitions: their directives, then their members.
template <class Def>
ChildGroup Members(const Def& def, int index, WalkKind kind, bool present, const ast::RefList& refs) {
  return index == 0 ? Directives(def) : List(kind, present, refs);
}

template <class Def>
ChildGroup FieldsContainer(const Def& def, int index) {
  return Members(def, index, WalkKind::FieldDefinition, def.HasFieldDefinitions, def.FieldsDefinition.Refs);
}
template <class Def>
ChildGroup Union(const Def& def, int index) {
  return Members(def, index, WalkKind::UnionMemberType, def.HasUnionMemberTypes, def.UnionMemberTypes.Refs);
}
template <class Def>
ChildGroup Enum(const Def& def, int index) {
  return Members(def, index, WalkKind::EnumValueDefinition, def.HasEnumValuesDefinition,
                 def.EnumValuesDefinition.Refs);
}
template <class Def>
ChildGroup InputObject(const Def& def, int index) {
  return Members(def, index, WalkKind::InputValueDefinition, def.HasInputFieldsDefinition,
                 def.InputFieldsDefinition.Refs);
}
inline ChildGroup Schema(const ast::SchemaDefinition& def, int index) {
  return Members(def, index, WalkKind::RootOperationTypeDefinition, true, def.RootOperationTypeDefinitions.Refs);
}

}  // namespace children_internal

// Group `index` (< TraitsOf(kind).groups) of node `ref`'s children, read from
// the node's record now. Extensions read the definition they embed. Inline,
// so that walkers specialised per kind read only their kind's record.
inline ChildGroup ChildGroupOf(const ast::Document& d, WalkKind kind, int32_t ref, int index) {
  using namespace children_internal;  // NOLINT
  switch (kind) {
    case WalkKind::OperationDefinition: {
      const ast::OperationDefinition& op = d.OperationDefinitions[ref];
      if (index == 0) return List(WalkKind::VariableDefinition, op.HasVariableDefinitions, op.VariableDefinitions.Refs);
      if (index == 1) return Directives(op);
      return Selections(op.HasSelections, op.SelectionSet);
    }
    case WalkKind::Field: {
      const ast::Field& field = d.Fields[ref];
      if (index == 0) return List(WalkKind::Argument, true, d.FieldArgumentRefs(field));
      if (index == 1) return List(WalkKind::Directive, field.HasDirectives, d.FieldDirectiveRefs(field));
      return Selections(field.HasSelections, field.SelectionSet);
    }
    case WalkKind::InlineFragment: {
      const ast::InlineFragment& fragment = d.InlineFragments[ref];
      if (index == 0) return Directives(fragment);
      return Selections(fragment.HasSelections, fragment.SelectionSet);
    }
    case WalkKind::FragmentDefinition:  // its directives are not walked
      return Selections(d.FragmentDefinitions[ref].HasSelections, d.FragmentDefinitions[ref].SelectionSet);
    case WalkKind::VariableDefinition:  // its type and default value are not walked
      return List(WalkKind::Directive, d.VariableDefinitions[ref].HasDirectives,
                  d.VariableDefinitionDirectiveRefs(d.VariableDefinitions[ref]));
    case WalkKind::Directive:
      return List(WalkKind::Argument, d.Directives[ref].HasArguments, d.DirectiveArgumentRefs(d.Directives[ref]));
    case WalkKind::SchemaDefinition:
      return Schema(d.SchemaDefinitions[ref], index);
    case WalkKind::SchemaExtension:
      return Schema(d.SchemaExtensions[ref].SchemaDefinition, index);
    case WalkKind::ObjectTypeDefinition:
      return FieldsContainer(d.ObjectTypeDefinitions[ref], index);
    case WalkKind::ObjectTypeExtension:
      return FieldsContainer(d.ObjectTypeExtensions[ref].ObjectTypeDefinition, index);
    case WalkKind::InterfaceTypeDefinition:
      return FieldsContainer(d.InterfaceTypeDefinitions[ref], index);
    case WalkKind::InterfaceTypeExtension:
      return FieldsContainer(d.InterfaceTypeExtensions[ref].InterfaceTypeDefinition, index);
    case WalkKind::FieldDefinition: {  // its type is not walked
      const ast::FieldDefinition& def = d.FieldDefinitions[ref];
      if (index == 0) return List(WalkKind::InputValueDefinition, def.HasArgumentsDefinitions, def.ArgumentsDefinition.Refs);
      return Directives(def);
    }
    case WalkKind::InputValueDefinition:
      return Directives(d.InputValueDefinitions[ref]);
    case WalkKind::ScalarTypeDefinition:
      return Directives(d.ScalarTypeDefinitions[ref]);
    case WalkKind::ScalarTypeExtension:
      return Directives(d.ScalarTypeExtensions[ref].ScalarTypeDefinition);
    case WalkKind::UnionTypeDefinition:
      return Union(d.UnionTypeDefinitions[ref], index);
    case WalkKind::UnionTypeExtension:
      return Union(d.UnionTypeExtensions[ref].UnionTypeDefinition, index);
    case WalkKind::EnumTypeDefinition:
      return Enum(d.EnumTypeDefinitions[ref], index);
    case WalkKind::EnumTypeExtension:
      return Enum(d.EnumTypeExtensions[ref].EnumTypeDefinition, index);
    case WalkKind::EnumValueDefinition:
      return Directives(d.EnumValueDefinitions[ref]);
    case WalkKind::InputObjectTypeDefinition:
      return InputObject(d.InputObjectTypeDefinitions[ref], index);
    case WalkKind::InputObjectTypeExtension:
      return InputObject(d.InputObjectTypeExtensions[ref].InputObjectTypeDefinition, index);
    case WalkKind::DirectiveDefinition: {
      const ast::DirectiveDefinition& def = d.DirectiveDefinitions[ref];
      if (index == 0) return List(WalkKind::InputValueDefinition, def.HasArgumentsDefinitions, def.ArgumentsDefinition.Refs);
      ChildGroup group;
      group.form = ChildGroup::Form::kLocations;
      group.kind = WalkKind::DirectiveLocation;
      return group;
    }
    default:
      return ChildGroup{};
  }
}

// The selection views a walker had when it reached a node, kept for the
// node's leave callbacks when it is a field or an inline fragment (its
// children's walk moves the views), and nothing for other kinds.
template <WalkKind K>
struct KeptSelectionViews {
  static constexpr bool kKept = K == WalkKind::Field || K == WalkKind::InlineFragment;
  std::span<const int32_t> before;
  std::span<const int32_t> after;

  KeptSelectionViews(std::span<const int32_t> walker_before, std::span<const int32_t> walker_after) {
    if constexpr (kKept) {
      before = walker_before;
      after = walker_after;
    }
  }
  void Restore(std::span<const int32_t>& walker_before, std::span<const int32_t>& walker_after) const {
    if constexpr (kKept) {
      walker_before = before;
      walker_after = after;
    }
  }
};

// A walker's stack of enclosing nodes, outermost first: a contiguous range
// of nodes (it converts to std::span<const ast::Node>) whose push is
// inlined into the walk, storing the node straight into its room (an
// out-of-line push that read back a node just stored in two halves stalled
// on the store). Room grows by doubling and is kept.
class NodeStack {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ast::Node* data() const { return nodes_.data(); }
  const ast::Node* begin() const { return nodes_.data(); }
  const ast::Node* end() const { return nodes_.data() + size_; }
  const ast::Node& operator[](size_t i) const { return nodes_[i]; }
  const ast::Node& front() const { return nodes_[0]; }
  const ast::Node& back() const { return nodes_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > nodes_.size()) nodes_.resize(n);
  }
  [[gnu::always_inline]] void push_back(ast::Node node) {
    if (size_ == nodes_.size()) Grow();
    nodes_[size_++] = node;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }

 private:
  [[gnu::noinline]] void Grow() { reserve(2 * size_ + 16); }

  std::vector<ast::Node> nodes_;  // room; the first size_ are on the stack
  size_t size_ = 0;
};

// The kind of a root node; false for kinds that are not walked (removed
// definitions among them).
bool RootWalkKind(ast::NodeKind kind, WalkKind* out);

}  // namespace quorb::pkg::astvisitor

#endif  // QUORB_PKG_ASTVISITOR_NODE_CHILDREN_H_
