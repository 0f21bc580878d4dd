#include "pkg/astvisitor/simple_walker.h"

#include <fmt/format.h>

#include "pkg/astvisitor/walker.h"

namespace quorb::pkg::astvisitor {

using ast::Node;

namespace {

// The parts of a type-system definition that the walk reads, whatever its
// kind (extensions read the definition they embed), copied out of the
// record: visitors may add records, which moves the arrays.
struct TypeParts {
  bool has_directives = false;
  ast::RefList directives;
  ast::RefList fields;        // field definitions
  ast::RefList input_values;  // input field definitions
  ast::RefList members;       // union member types
  ast::RefList enum_values;   // enum value definitions
};

template <class Def>
TypeParts FieldsParts(const Def& def) {
  TypeParts parts;
  parts.directives = def.Directives.Refs;
  parts.has_directives = def.HasDirectives;
  if (def.HasFieldDefinitions) parts.fields = def.FieldsDefinition.Refs;
  return parts;
}

template <class Def>
TypeParts ScalarParts(const Def& def) {
  TypeParts parts;
  parts.directives = def.Directives.Refs;
  parts.has_directives = def.HasDirectives;
  return parts;
}

template <class Def>
TypeParts UnionParts(const Def& def) {
  TypeParts parts = ScalarParts(def);
  if (def.HasUnionMemberTypes) parts.members = def.UnionMemberTypes.Refs;
  return parts;
}

template <class Def>
TypeParts EnumParts(const Def& def) {
  TypeParts parts = ScalarParts(def);
  if (def.HasEnumValuesDefinition) parts.enum_values = def.EnumValuesDefinition.Refs;
  return parts;
}

template <class Def>
TypeParts InputParts(const Def& def) {
  TypeParts parts = ScalarParts(def);
  if (def.HasInputFieldsDefinition) parts.input_values = def.InputFieldsDefinition.Refs;
  return parts;
}

TypeParts PartsOf(const ast::Document& doc, Node node) {
  const int32_t r = node.Ref;
  switch (node.Kind) {
    case ast::NodeKindObjectTypeDefinition:
      return FieldsParts(doc.ObjectTypeDefinitions[r]);
    case ast::NodeKindObjectTypeExtension:
      return FieldsParts(doc.ObjectTypeExtensions[r].ObjectTypeDefinition);
    case ast::NodeKindInterfaceTypeDefinition:
      return FieldsParts(doc.InterfaceTypeDefinitions[r]);
    case ast::NodeKindInterfaceTypeExtension:
      return FieldsParts(doc.InterfaceTypeExtensions[r].InterfaceTypeDefinition);
    case ast::NodeKindScalarTypeDefinition:
      return ScalarParts(doc.ScalarTypeDefinitions[r]);
    case ast::NodeKindScalarTypeExtension:
      return ScalarParts(doc.ScalarTypeExtensions[r].ScalarTypeDefinition);
    case ast::NodeKindUnionTypeDefinition:
      return UnionParts(doc.UnionTypeDefinitions[r]);
    case ast::NodeKindUnionTypeExtension:
      return UnionParts(doc.UnionTypeExtensions[r].UnionTypeDefinition);
    case ast::NodeKindEnumTypeDefinition:
      return EnumParts(doc.EnumTypeDefinitions[r]);
    case ast::NodeKindEnumTypeExtension:
      return EnumParts(doc.EnumTypeExtensions[r].EnumTypeDefinition);
    case ast::NodeKindInputObjectTypeDefinition:
      return InputParts(doc.InputObjectTypeDefinitions[r]);
    case ast::NodeKindInputObjectTypeExtension:
      return InputParts(doc.InputObjectTypeExtensions[r].InputObjectTypeDefinition);
    default:
      return TypeParts{};
  }
}

}  // namespace

Error SimpleWalker::Walk(ast::Document* document, ast::Document* /*definition*/) { return WalkDocument(document); }

Error SimpleWalker::WalkDocument(ast::Document* document) {
  if (visitor_ == nullptr) return libs::pkgerrors::New("visitor must not be nil, use SetVisitor()");
  err_ = Error();
  stop_ = false;
  Ancestors.clear();
  document_ = document;
  Depth = 0;
  if (document_ == nullptr) {
    err_ = libs::pkgerrors::New("document must not be nil");
    return err_;
  }
  visitor_->EnterDocument(document_, nullptr);
  const size_t count = document_->RootNodes.size();
  for (size_t i = 0; i < count && i < document_->RootNodes.size() && !stop_; ++i) {
    WalkRootNode(document_->RootNodes[i]);
  }
  if (stop_) return err_;
  visitor_->LeaveDocument(document_, nullptr);
  return err_;
}

void SimpleWalker::WalkRootNode(Node node) {
  switch (node.Kind) {
    case ast::NodeKindOperationDefinition:
      return WalkOperationDefinition(node.Ref);
    case ast::NodeKindFragmentDefinition:
      return WalkFragmentDefinition(node.Ref);
    case ast::NodeKindSchemaDefinition:
      return WalkSchemaDefinition(node.Ref, false);
    case ast::NodeKindSchemaExtension:
      return WalkSchemaDefinition(node.Ref, true);
    case ast::NodeKindDirectiveDefinition:
      return WalkDirectiveDefinition(node.Ref);
    case ast::NodeKindObjectTypeDefinition:
    case ast::NodeKindObjectTypeExtension:
    case ast::NodeKindInterfaceTypeDefinition:
    case ast::NodeKindInterfaceTypeExtension:
    case ast::NodeKindScalarTypeDefinition:
    case ast::NodeKindScalarTypeExtension:
    case ast::NodeKindUnionTypeDefinition:
    case ast::NodeKindUnionTypeExtension:
    case ast::NodeKindEnumTypeDefinition:
    case ast::NodeKindEnumTypeExtension:
    case ast::NodeKindInputObjectTypeDefinition:
    case ast::NodeKindInputObjectTypeExtension:
      return WalkTypeDefinition(node);
    default:
      return;
  }
}

void SimpleWalker::WalkDirectives(const ast::RefList& list) {
  for (const int32_t ref : document_->Refs.View(list)) {
    WalkDirective(ref);
    if (stop_) return;
  }
}

void SimpleWalker::WalkArguments(const ast::RefList& list) {
  for (const int32_t ref : document_->Refs.View(list)) WalkArgument(ref);
}

void SimpleWalker::WalkInputValueDefinitions(const ast::RefList& list) {
  for (const int32_t ref : document_->Refs.View(list)) WalkInputValueDefinition(ref);
}

// ---- Executable nodes --------------------------------------------------------------

void SimpleWalker::WalkOperationDefinition(int ref) {
  ++Depth;
  visitor_->EnterOperationDefinition(ref);
  Ancestors.push_back(Node{ast::NodeKindOperationDefinition, ref});
  const ast::OperationDefinition op = document_->OperationDefinitions[ref];  // a copy: arrays may move
  if (op.HasVariableDefinitions) {
    for (const int32_t v : document_->Refs.View(op.VariableDefinitions.Refs)) WalkVariableDefinition(v);
  }
  if (op.HasDirectives) WalkDirectives(op.Directives.Refs);
  if (op.HasSelections) WalkSelectionSet(op.SelectionSet);
  if (stop_) return;
  Ancestors.pop_back();
  visitor_->LeaveOperationDefinition(ref);
  --Depth;
}

void SimpleWalker::WalkVariableDefinition(int ref) {
  ++Depth;
  visitor_->EnterVariableDefinition(ref);
  Ancestors.push_back(Node{ast::NodeKindVariableDefinition, ref});
  const ast::VariableDefinition def = document_->VariableDefinitions[ref];
  if (def.HasDirectives) WalkDirectives(def.Directives.Refs);
  Ancestors.pop_back();
  visitor_->LeaveVariableDefinition(ref);
  --Depth;
}

void SimpleWalker::WalkSelectionSet(int ref) {
  if (Depth >= kMaxWalkDepth) {
    err_ = libs::pkgerrors::Errorf("nesting deeper than {} levels", kMaxWalkDepth);
    stop_ = true;
    return;
  }
  ++Depth;
  visitor_->EnterSelectionSet(ref);
  Ancestors.push_back(Node{ast::NodeKindSelectionSet, ref});
  const std::span<const int32_t> list = document_->Refs.View(document_->SelectionSets[ref].SelectionRefs);
  for (size_t i = 0; i < list.size(); ++i) {
    SelectionsBefore = list.first(i);
    SelectionsAfter = list.subspan(i + 1);
    const ast::Selection selection = document_->Selections[list[i]];
    switch (selection.Kind) {
      case ast::SelectionKindField:
        WalkField(selection.Ref);
        break;
      case ast::SelectionKindFragmentSpread:
        WalkFragmentSpread(selection.Ref);
        break;
      case ast::SelectionKindInlineFragment:
        WalkInlineFragment(selection.Ref);
        break;
      default:
        break;
    }
    if (stop_) return;
  }
  Ancestors.pop_back();
  visitor_->LeaveSelectionSet(ref);
  --Depth;
}

void SimpleWalker::WalkField(int ref) {
  ++Depth;
  const std::span<const int32_t> before = SelectionsBefore;
  const std::span<const int32_t> after = SelectionsAfter;
  visitor_->EnterField(ref);
  Ancestors.push_back(Node{ast::NodeKindField, ref});
  const ast::Field field = document_->Fields[ref];
  if (!field.Arguments.Refs.empty()) WalkArguments(field.Arguments.Refs);
  if (field.HasDirectives) WalkDirectives(field.Directives.Refs);
  if (field.HasSelections) WalkSelectionSet(field.SelectionSet);
  if (stop_) return;
  Ancestors.pop_back();
  SelectionsBefore = before;
  SelectionsAfter = after;
  visitor_->LeaveField(ref);
  --Depth;
}

void SimpleWalker::WalkArgument(int ref) {
  ++Depth;
  visitor_->EnterArgument(ref);
  visitor_->LeaveArgument(ref);
  --Depth;
}

void SimpleWalker::WalkFragmentSpread(int ref) {
  ++Depth;
  visitor_->EnterFragmentSpread(ref);
  visitor_->LeaveFragmentSpread(ref);
  --Depth;
}

void SimpleWalker::WalkInlineFragment(int ref) {
  ++Depth;
  const std::span<const int32_t> before = SelectionsBefore;
  const std::span<const int32_t> after = SelectionsAfter;
  visitor_->EnterInlineFragment(ref);
  Ancestors.push_back(Node{ast::NodeKindInlineFragment, ref});
  const ast::InlineFragment fragment = document_->InlineFragments[ref];
  if (fragment.HasDirectives) WalkDirectives(fragment.Directives.Refs);
  if (fragment.HasSelections) WalkSelectionSet(fragment.SelectionSet);
  if (stop_) return;
  Ancestors.pop_back();
  SelectionsBefore = before;
  SelectionsAfter = after;
  visitor_->LeaveInlineFragment(ref);
  --Depth;
}

void SimpleWalker::WalkFragmentDefinition(int ref) {
  ++Depth;
  visitor_->EnterFragmentDefinition(ref);
  Ancestors.push_back(Node{ast::NodeKindFragmentDefinition, ref});
  if (document_->FragmentDefinitions[ref].HasSelections) WalkSelectionSet(document_->FragmentDefinitions[ref].SelectionSet);
  if (stop_) return;
  Ancestors.pop_back();
  visitor_->LeaveFragmentDefinition(ref);
  --Depth;
}

void SimpleWalker::WalkDirective(int ref) {
  ++Depth;
  visitor_->EnterDirective(ref);
  Ancestors.push_back(Node{ast::NodeKindDirective, ref});
  if (document_->Directives[ref].HasArguments) WalkArguments(document_->Directives[ref].Arguments.Refs);
  Ancestors.pop_back();
  visitor_->LeaveDirective(ref);
  --Depth;
}

// ---- Type-system nodes -------------------------------------------------------------

void SimpleWalker::WalkSchemaDefinition(int ref, bool extension) {
  ++Depth;
  const ast::NodeKind kind = extension ? ast::NodeKindSchemaExtension : ast::NodeKindSchemaDefinition;
  if (extension) {
    visitor_->EnterSchemaExtension(ref);
  } else {
    visitor_->EnterSchemaDefinition(ref);
  }
  Ancestors.push_back(Node{kind, ref});
  const ast::SchemaDefinition schema =
      extension ? document_->SchemaExtensions[ref].SchemaDefinition : document_->SchemaDefinitions[ref];
  if (schema.HasDirectives) WalkDirectives(schema.Directives.Refs);
  for (const int32_t root : document_->Refs.View(schema.RootOperationTypeDefinitions.Refs)) {
    WalkRootOperationTypeDefinition(root);
  }
  Ancestors.pop_back();
  if (extension) {
    visitor_->LeaveSchemaExtension(ref);
  } else {
    visitor_->LeaveSchemaDefinition(ref);
  }
  --Depth;
}

void SimpleWalker::WalkRootOperationTypeDefinition(int ref) {
  ++Depth;
  visitor_->EnterRootOperationTypeDefinition(ref);
  visitor_->LeaveRootOperationTypeDefinition(ref);
  --Depth;
}

void SimpleWalker::WalkTypeDefinition(Node node) {
  const int ref = node.Ref;
  ++Depth;
  switch (node.Kind) {
#define QUORB_SIMPLE_ENTER(Kind)   \
  case ast::NodeKind##Kind:        \
    visitor_->Enter##Kind(ref);    \
    break;
    QUORB_SIMPLE_ENTER(ObjectTypeDefinition)
    QUORB_SIMPLE_ENTER(ObjectTypeExtension)
    QUORB_SIMPLE_ENTER(InterfaceTypeDefinition)
    QUORB_SIMPLE_ENTER(InterfaceTypeExtension)
    QUORB_SIMPLE_ENTER(ScalarTypeDefinition)
    QUORB_SIMPLE_ENTER(ScalarTypeExtension)
    QUORB_SIMPLE_ENTER(UnionTypeDefinition)
    QUORB_SIMPLE_ENTER(UnionTypeExtension)
    QUORB_SIMPLE_ENTER(EnumTypeDefinition)
    QUORB_SIMPLE_ENTER(EnumTypeExtension)
    QUORB_SIMPLE_ENTER(InputObjectTypeDefinition)
    QUORB_SIMPLE_ENTER(InputObjectTypeExtension)
#undef QUORB_SIMPLE_ENTER
    default:
      break;
  }
  Ancestors.push_back(node);
  const TypeParts parts = PartsOf(*document_, node);
  if (parts.has_directives) WalkDirectives(parts.directives);
  for (const int32_t f : document_->Refs.View(parts.fields)) WalkFieldDefinition(f);
  WalkInputValueDefinitions(parts.input_values);
  for (const int32_t m : document_->Refs.View(parts.members)) WalkUnionMemberType(m);
  for (const int32_t v : document_->Refs.View(parts.enum_values)) WalkEnumValueDefinition(v);
  Ancestors.pop_back();
  switch (node.Kind) {
#define QUORB_SIMPLE_LEAVE(Kind)   \
  case ast::NodeKind##Kind:        \
    visitor_->Leave##Kind(ref);    \
    break;
    QUORB_SIMPLE_LEAVE(ObjectTypeDefinition)
    QUORB_SIMPLE_LEAVE(ObjectTypeExtension)
    QUORB_SIMPLE_LEAVE(InterfaceTypeDefinition)
    QUORB_SIMPLE_LEAVE(InterfaceTypeExtension)
    QUORB_SIMPLE_LEAVE(ScalarTypeDefinition)
    QUORB_SIMPLE_LEAVE(ScalarTypeExtension)
    QUORB_SIMPLE_LEAVE(UnionTypeDefinition)
    QUORB_SIMPLE_LEAVE(UnionTypeExtension)
    QUORB_SIMPLE_LEAVE(EnumTypeDefinition)
    QUORB_SIMPLE_LEAVE(EnumTypeExtension)
    QUORB_SIMPLE_LEAVE(InputObjectTypeDefinition)
    QUORB_SIMPLE_LEAVE(InputObjectTypeExtension)
#undef QUORB_SIMPLE_LEAVE
    default:
      break;
  }
  --Depth;
}

void SimpleWalker::WalkFieldDefinition(int ref) {
  ++Depth;
  visitor_->EnterFieldDefinition(ref);
  Ancestors.push_back(Node{ast::NodeKindFieldDefinition, ref});
  const ast::FieldDefinition def = document_->FieldDefinitions[ref];
  if (def.HasArgumentsDefinitions) WalkInputValueDefinitions(def.ArgumentsDefinition.Refs);
  if (def.HasDirectives) WalkDirectives(def.Directives.Refs);
  Ancestors.pop_back();
  visitor_->LeaveFieldDefinition(ref);
  --Depth;
}

void SimpleWalker::WalkInputValueDefinition(int ref) {
  ++Depth;
  visitor_->EnterInputValueDefinition(ref);
  Ancestors.push_back(Node{ast::NodeKindInputValueDefinition, ref});
  if (document_->InputValueDefinitions[ref].HasDirectives) {
    WalkDirectives(document_->InputValueDefinitions[ref].Directives.Refs);
  }
  Ancestors.pop_back();
  visitor_->LeaveInputValueDefinition(ref);
  --Depth;
}

void SimpleWalker::WalkUnionMemberType(int ref) {
  ++Depth;
  visitor_->EnterUnionMemberType(ref);
  visitor_->LeaveUnionMemberType(ref);
  --Depth;
}

void SimpleWalker::WalkEnumValueDefinition(int ref) {
  ++Depth;
  visitor_->EnterEnumValueDefinition(ref);
  Ancestors.push_back(Node{ast::NodeKindEnumValueDefinition, ref});
  if (document_->EnumValueDefinitions[ref].HasDirectives) {
    WalkDirectives(document_->EnumValueDefinitions[ref].Directives.Refs);
  }
  Ancestors.pop_back();
  visitor_->LeaveEnumValueDefinition(ref);
  --Depth;
}

void SimpleWalker::WalkDirectiveDefinition(int ref) {
  ++Depth;
  visitor_->EnterDirectiveDefinition(ref);
  Ancestors.push_back(Node{ast::NodeKindDirectiveDefinition, ref});
  if (document_->DirectiveDefinitions[ref].HasArgumentsDefinitions) {
    WalkInputValueDefinitions(document_->DirectiveDefinitions[ref].ArgumentsDefinition.Refs);
  }
  ast::DirectiveLocationIterable locations = document_->DirectiveDefinitions[ref].DirectiveLocations.Iterable();
  while (locations.Next()) {
    if (locations.Value() != ast::DirectiveLocationUnknown) WalkDirectiveLocation(locations.Value());
  }
  Ancestors.pop_back();
  visitor_->LeaveDirectiveDefinition(ref);
  --Depth;
}

void SimpleWalker::WalkDirectiveLocation(ast::DirectiveLocation location) {
  ++Depth;
  visitor_->EnterDirectiveLocation(location);
  visitor_->LeaveDirectiveLocation(location);
  --Depth;
}

}  // namespace quorb::pkg::astvisitor
