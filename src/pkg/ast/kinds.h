// The enumerations that classify the nodes and values of a document.
//
// `OperationType`, `ValueKind`, `TypeKind`, `SelectionKind` and `NodeKind`
// share one running counter (0 to 50), so that no two of their values are
// equal; `PathKind` counts on its own from 0. The numbers are part of the
// document model's contract with its peers: DO NOT CHANGE THESE VALUES.
//
// Every enumeration is generated from one list below, together with its text
// form (`String`); the node kind list also carries, per kind, the text that
// `NodeKindNameBytes` gives and the directive location the kind stands for,
// from which the per-kind tables are generated.
#ifndef QUORB_PKG_AST_KINDS_H_
#define QUORB_PKG_AST_KINDS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quorb::pkg::ast {

// X(member, value)
#define QUORB_AST_OPERATION_TYPES(X) \
  X(OperationTypeUnknown, 0)         \
  X(OperationTypeQuery, 1)           \
  X(OperationTypeMutation, 2)        \
  X(OperationTypeSubscription, 3)

#define QUORB_AST_VALUE_KINDS(X) \
  X(ValueKindUnknown, 4)         \
  X(ValueKindString, 5)          \
  X(ValueKindBoolean, 6)         \
  X(ValueKindInteger, 7)         \
  X(ValueKindFloat, 8)           \
  X(ValueKindVariable, 9)        \
  X(ValueKindNull, 10)           \
  X(ValueKindList, 11)           \
  X(ValueKindObject, 12)         \
  X(ValueKindEnum, 13)

#define QUORB_AST_TYPE_KINDS(X) \
  X(TypeKindUnknown, 14)        \
  X(TypeKindNamed, 15)          \
  X(TypeKindList, 16)           \
  X(TypeKindNonNull, 17)

#define QUORB_AST_SELECTION_KINDS(X) \
  X(SelectionKindUnknown, 18)        \
  X(SelectionKindField, 19)          \
  X(SelectionKindFragmentSpread, 20) \
  X(SelectionKindInlineFragment, 21)

// X(member, value, kind name text or nullptr for the member's own name,
//   directive location (0 to 19) or -1 when the kind carries no directives,
//   whether nodes of the kind stand in the root node list)
#define QUORB_AST_NODE_KINDS(X)                                            \
  X(NodeKindUnknown, 22, nullptr, -1, false)                               \
  X(NodeKindSchemaDefinition, 23, "SCHEMA", 9, true)                       \
  X(NodeKindSchemaExtension, 24, nullptr, 9, true)                         \
  X(NodeKindObjectTypeDefinition, 25, "OBJECT", 11, true)                  \
  X(NodeKindObjectTypeExtension, 26, nullptr, 11, true)                    \
  X(NodeKindInterfaceTypeDefinition, 27, "INTERFACE", 14, true)            \
  X(NodeKindInterfaceTypeExtension, 28, nullptr, 14, true)                 \
  X(NodeKindUnionTypeDefinition, 29, "UNION", 15, true)                    \
  X(NodeKindUnionTypeExtension, 30, nullptr, 15, true)                     \
  X(NodeKindUnionMemberType, 31, nullptr, -1, false)                       \
  X(NodeKindEnumTypeDefinition, 32, "ENUM", 16, true)                      \
  X(NodeKindEnumValueDefinition, 33, "ENUM_VALUE", 17, false)              \
  X(NodeKindEnumTypeExtension, 34, nullptr, 16, true)                      \
  X(NodeKindInputObjectTypeDefinition, 35, "INPUT_OBJECT", 18, true)       \
  X(NodeKindInputValueDefinition, 36, "INPUT_FIELD_DEFINITION", 19, false) \
  X(NodeKindInputObjectTypeExtension, 37, nullptr, 18, true)               \
  X(NodeKindScalarTypeDefinition, 38, "SCALAR", 10, true)                  \
  X(NodeKindScalarTypeExtension, 39, nullptr, 10, true)                    \
  X(NodeKindDirectiveDefinition, 40, nullptr, -1, true)                    \
  X(NodeKindOperationDefinition, 41, nullptr, 0, true)                     \
  X(NodeKindSelectionSet, 42, nullptr, -1, false)                          \
  X(NodeKindField, 43, "FIELD", 4, false)                                  \
  X(NodeKindFieldDefinition, 44, "FIELD_DEFINITION", 12, false)            \
  X(NodeKindFragmentSpread, 45, "FRAGMENT_SPREAD", 6, false)               \
  X(NodeKindInlineFragment, 46, "INLINE_FRAGMENT", 7, false)               \
  X(NodeKindFragmentDefinition, 47, "FRAGMENT_DEFINITION", 5, true)        \
  X(NodeKindArgument, 48, nullptr, -1, false)                              \
  X(NodeKindDirective, 49, nullptr, -1, false)                             \
  X(NodeKindVariableDefinition, 50, "VARIABLE_DEFINITION", 8, false)

#define QUORB_AST_PATH_KINDS(X) \
  X(UnknownPathKind, 0)         \
  X(ArrayIndex, 1)              \
  X(FieldName, 2)

#define QUORB_AST_ENUMERATOR(member, value, ...) member = value,

enum OperationType : int32_t { QUORB_AST_OPERATION_TYPES(QUORB_AST_ENUMERATOR) };
enum ValueKind : int32_t { QUORB_AST_VALUE_KINDS(QUORB_AST_ENUMERATOR) };
enum TypeKind : int32_t { QUORB_AST_TYPE_KINDS(QUORB_AST_ENUMERATOR) };
enum SelectionKind : int32_t { QUORB_AST_SELECTION_KINDS(QUORB_AST_ENUMERATOR) };
enum NodeKind : int32_t { QUORB_AST_NODE_KINDS(QUORB_AST_ENUMERATOR) };
enum PathKind : int32_t { QUORB_AST_PATH_KINDS(QUORB_AST_ENUMERATOR) };

#undef QUORB_AST_ENUMERATOR

// The text forms: the member's name, or for any other number the
// enumeration's name with the number in parentheses ("NodeKind(51)").
std::string String(OperationType v);
std::string String(ValueKind v);
std::string String(TypeKind v);
std::string String(SelectionKind v);
std::string String(NodeKind v);

// The keyword of an operation type in GraphQL text: "query", "mutation",
// "subscription"; empty for any other number.
std::string_view OperationKeyword(OperationType type);
std::string String(PathKind v);

// True for the type extension kinds 24, 26, 28, 30, 34, 37 and 39.
bool IsExtensionKind(NodeKind kind);

// True for the abstract type kinds: interface (27) and union (29) definitions.
bool IsAbstractType(NodeKind kind);

// True when nodes of the kind stand in a document's root node list.
bool IsRootNodeKind(NodeKind kind);

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_KINDS_H_
