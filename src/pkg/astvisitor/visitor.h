// Visitor kinds, visitor interfaces and the visitor filter of the walkers.
//
// Every node kind that a walker visits has an enter interface and a leave
// interface, each with exactly one method, and a pair interface that unites
// the two. A visitor implements the interfaces of the callbacks it wants and
// is registered on a `Walker` (walker.h) once per list. `VisitorKind`
// numbers the walker's 62 lists: odd values are enter lists, the next even
// value the leave list of the same node kind. The numbers are handed to a
// `VisitorFilter`; DO NOT CHANGE THESE VALUES.
//
// The kinds, interfaces, lists and registration operations are generated
// from the one list below, so that a node kind cannot be forgotten in any of
// them.
#ifndef QUORB_PKG_ASTVISITOR_VISITOR_H_
#define QUORB_PKG_ASTVISITOR_VISITOR_H_

#include <cstdint>
#include <string>

#include "pkg/ast/document.h"

namespace quorb::pkg::astvisitor {

// X(Stem, ListStem, PARAMS, ARGS): one row per node kind in VisitorKind
// order. Stem names the interfaces and methods (EnterFieldVisitor,
// EnterField), ListStem the lists and single-list registrations
// (RegisterEnterOperationVisitor); PARAMS is the parameter list of both
// methods and ARGS the matching argument list.
#define QUORB_ASTVISITOR_KINDS(X)                                                                      \
  X(OperationDefinition, Operation, (int ref), (ref))                                                  \
  X(SelectionSet, SelectionSet, (int ref), (ref))                                                      \
  X(Field, Field, (int ref), (ref))                                                                    \
  X(Argument, Argument, (int ref), (ref))                                                              \
  X(FragmentSpread, FragmentSpread, (int ref), (ref))                                                  \
  X(InlineFragment, InlineFragment, (int ref), (ref))                                                  \
  X(FragmentDefinition, FragmentDefinition, (int ref), (ref))                                          \
  X(Document, Document, (ast::Document * operation, ast::Document * definition), (operation, definition)) \
  X(VariableDefinition, VariableDefinition, (int ref), (ref))                                          \
  X(Directive, Directive, (int ref), (ref))                                                            \
  X(ObjectTypeDefinition, ObjectTypeDefinition, (int ref), (ref))                                      \
  X(FieldDefinition, FieldDefinition, (int ref), (ref))                                                \
  X(InputValueDefinition, InputValueDefinition, (int ref), (ref))                                      \
  X(InterfaceTypeDefinition, InterfaceTypeDefinition, (int ref), (ref))                                \
  X(InterfaceTypeExtension, InterfaceTypeExtension, (int ref), (ref))                                  \
  X(ObjectTypeExtension, ObjectTypeExtension, (int ref), (ref))                                        \
  X(ScalarTypeDefinition, ScalarTypeDefinition, (int ref), (ref))                                      \
  X(ScalarTypeExtension, ScalarTypeExtension, (int ref), (ref))                                        \
  X(UnionTypeDefinition, UnionTypeDefinition, (int ref), (ref))                                        \
  X(UnionTypeExtension, UnionTypeExtension, (int ref), (ref))                                          \
  X(UnionMemberType, UnionMemberType, (int ref), (ref))                                                \
  X(EnumTypeDefinition, EnumTypeDefinition, (int ref), (ref))                                          \
  X(EnumTypeExtension, EnumTypeExtension, (int ref), (ref))                                            \
  X(EnumValueDefinition, EnumValueDefinition, (int ref), (ref))                                        \
  X(InputObjectTypeDefinition, InputObjectTypeDefinition, (int ref), (ref))                            \
  X(InputObjectTypeExtension, InputObjectTypeExtension, (int ref), (ref))                              \
  X(DirectiveDefinition, DirectiveDefinition, (int ref), (ref))                                        \
  X(DirectiveLocation, DirectiveLocation, (ast::DirectiveLocation location), (location))               \
  X(SchemaDefinition, SchemaDefinition, (int ref), (ref))                                              \
  X(SchemaExtension, SchemaExtension, (int ref), (ref))                                                \
  X(RootOperationTypeDefinition, RootOperationTypeDefinition, (int ref), (ref))

// The walker's lists, by number.
enum class VisitorKind : int32_t {
#define QUORB_ASTVISITOR_KIND_ENUM(Stem, List, PARAMS, ARGS) Enter##List, Leave##List,
  kFirstVisitorKindMinusOne = 0,
  QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_KIND_ENUM)
#undef QUORB_ASTVISITOR_KIND_ENUM
};
inline constexpr int32_t kNumVisitorKinds = 62;
static_assert(static_cast<int32_t>(VisitorKind::EnterOperation) == 1);
static_assert(static_cast<int32_t>(VisitorKind::LeaveDocument) == 16);
static_assert(static_cast<int32_t>(VisitorKind::LeaveRootOperationTypeDefinition) == kNumVisitorKinds);

// "EnterField", ...; "VisitorKind(<n>)" for other numbers.
std::string String(VisitorKind kind);

// The interfaces: Enter<Stem>Visitor, Leave<Stem>Visitor and <Stem>Visitor.
#define QUORB_ASTVISITOR_INTERFACES(Stem, List, PARAMS, ARGS)                                 \
  class Enter##Stem##Visitor {                                                                \
   public:                                                                                    \
    virtual ~Enter##Stem##Visitor() = default;                                                \
    virtual void Enter##Stem PARAMS = 0;                                                      \
  };                                                                                          \
  class Leave##Stem##Visitor {                                                                \
   public:                                                                                    \
    virtual ~Leave##Stem##Visitor() = default;                                                \
    virtual void Leave##Stem PARAMS = 0;                                                      \
  };                                                                                          \
  class Stem##Visitor : public Enter##Stem##Visitor, public Leave##Stem##Visitor {};
QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_INTERFACES)
#undef QUORB_ASTVISITOR_INTERFACES

// The nine executable node kinds (the document kind is not part of it).
class ExecutableVisitor : public OperationDefinitionVisitor,
                          public SelectionSetVisitor,
                          public FieldVisitor,
                          public ArgumentVisitor,
                          public FragmentSpreadVisitor,
                          public InlineFragmentVisitor,
                          public FragmentDefinitionVisitor,
                          public VariableDefinitionVisitor,
                          public DirectiveVisitor {};

// The 21 type-system node kinds.
class TypeSystemVisitor : public ObjectTypeDefinitionVisitor,
                          public ObjectTypeExtensionVisitor,
                          public FieldDefinitionVisitor,
                          public InputValueDefinitionVisitor,
                          public InterfaceTypeDefinitionVisitor,
                          public InterfaceTypeExtensionVisitor,
                          public ScalarTypeDefinitionVisitor,
                          public ScalarTypeExtensionVisitor,
                          public UnionTypeDefinitionVisitor,
                          public UnionTypeExtensionVisitor,
                          public UnionMemberTypeVisitor,
                          public EnumTypeDefinitionVisitor,
                          public EnumTypeExtensionVisitor,
                          public EnumValueDefinitionVisitor,
                          public InputObjectTypeDefinitionVisitor,
                          public InputObjectTypeExtensionVisitor,
                          public DirectiveDefinitionVisitor,
                          public DirectiveLocationVisitor,
                          public SchemaDefinitionVisitor,
                          public SchemaExtensionVisitor,
                          public RootOperationTypeDefinitionVisitor {};

// All 62 methods: the printer's visitor and the simple walker's only one.
class AllNodesVisitor : public DocumentVisitor, public ExecutableVisitor, public TypeSystemVisitor {};

// Asked before every single visitor call of a walker that has one. `ref` is
// the node's ref, 0 for the document and directive-location lists;
// `visitor` is the registered visitor object itself (its most-derived
// address), so that a filter can tell visitors apart by identity. False
// leaves that visitor out for that node.
class VisitorFilter {
 public:
  virtual ~VisitorFilter() = default;
  virtual bool AllowVisitor(VisitorKind kind, int ref, const void* visitor) = 0;
};

}  // namespace quorb::pkg::astvisitor

#endif  // QUORB_PKG_ASTVISITOR_VISITOR_H_
