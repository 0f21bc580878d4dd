/*
 * Turns the enumerations' numbers into text and answers yes-or-no questions about node kinds. The
 * text forms and the root test expand the lists in the header into switch cases, so a kind added
 * there is picked up here. The extension test, the abstract type test and the operation keywords
 * are written out by hand and have to be kept in step with the lists.
 */
#include "pkg/ast/kinds.h"

#include <fmt/format.h>

namespace quorb::pkg::ast {
namespace {

#define QUORB_AST_NAME_CASE(member, value, ...) \
  case value:                                   \
    return #member;

std::string Fallback(std::string_view type_name, int64_t value) {
  return fmt::format("{}({})", type_name, value);
}

}  // namespace

std::string String(OperationType v) {
  // The switch runs on the plain number because the generated cases are numbers; a value outside
  // the list matches none and falls to the numbered form.
  switch (static_cast<int64_t>(v)) { QUORB_AST_OPERATION_TYPES(QUORB_AST_NAME_CASE) }
  return Fallback("OperationType", v);
}

std::string String(ValueKind v) {
  switch (static_cast<int64_t>(v)) { QUORB_AST_VALUE_KINDS(QUORB_AST_NAME_CASE) }
  return Fallback("ValueKind", v);
}

std::string String(TypeKind v) {
  switch (static_cast<int64_t>(v)) { QUORB_AST_TYPE_KINDS(QUORB_AST_NAME_CASE) }
  return Fallback("TypeKind", v);
}

std::string String(SelectionKind v) {
  switch (static_cast<int64_t>(v)) { QUORB_AST_SELECTION_KINDS(QUORB_AST_NAME_CASE) }
  return Fallback("SelectionKind", v);
}

std::string String(NodeKind v) {
  switch (static_cast<int64_t>(v)) { QUORB_AST_NODE_KINDS(QUORB_AST_NAME_CASE) }
  return Fallback("NodeKind", v);
}

std::string String(PathKind v) {
  switch (static_cast<int64_t>(v)) { QUORB_AST_PATH_KINDS(QUORB_AST_NAME_CASE) }
  return Fallback("PathKind", v);
}

#undef QUORB_AST_NAME_CASE

bool IsExtensionKind(NodeKind kind) {
  switch (kind) {
    case NodeKindSchemaExtension:
    case NodeKindObjectTypeExtension:
    case NodeKindInterfaceTypeExtension:
    case NodeKindUnionTypeExtension:
    case NodeKindEnumTypeExtension:
    case NodeKindInputObjectTypeExtension:
    case NodeKindScalarTypeExtension:
      return true;
    default:
      return false;
  }
}

bool IsAbstractType(NodeKind kind) {
  return kind == NodeKindInterfaceTypeDefinition || kind == NodeKindUnionTypeDefinition;
}

// Returns the last column of the node kind list: a fragment definition (47) gives true, a field
// (43) false, and a number outside the list false.
bool IsRootNodeKind(NodeKind kind) {
#define QUORB_AST_ROOT_CASE(member, value, text, location, root) \
  case value:                                                    \
    return root;
  switch (static_cast<int64_t>(kind)) { QUORB_AST_NODE_KINDS(QUORB_AST_ROOT_CASE) }
#undef QUORB_AST_ROOT_CASE
  return false;
}

std::string_view OperationKeyword(OperationType type) {
  switch (type) {
    case OperationTypeQuery:
      return "query";
    case OperationTypeMutation:
      return "mutation";
    case OperationTypeSubscription:
      return "subscription";
    default:
      return "";
  }
}

}  // namespace quorb::pkg::ast
