#include "pkg/ast/document.h"

#include <algorithm>
#include <atomic>

namespace quorb::pkg::ast {

namespace {

uint64_t NextGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Document::Document() : Generation(NextGeneration()) {
  RootNodes.reserve(48);
  SchemaDefinitions.reserve(2);
  SchemaExtensions.reserve(2);
  RootOperationTypeDefinitions.reserve(3);
  Directives.reserve(16);
  Arguments.reserve(48);
  ObjectTypeDefinitions.reserve(48);
  ObjectTypeExtensions.reserve(4);
  FieldDefinitions.reserve(128);
  Types.reserve(48);
  InputValueDefinitions.reserve(128);
  InputObjectTypeDefinitions.reserve(16);
  InputObjectTypeExtensions.reserve(4);
  ScalarTypeDefinitions.reserve(16);
  ScalarTypeExtensions.reserve(4);
  InterfaceTypeDefinitions.reserve(16);
  InterfaceTypeExtensions.reserve(4);
  UnionTypeDefinitions.reserve(8);
  UnionTypeExtensions.reserve(4);
  EnumTypeDefinitions.reserve(8);
  EnumTypeExtensions.reserve(4);
  EnumValueDefinitions.reserve(48);
  DirectiveDefinitions.reserve(8);
  Values.reserve(64);
  ListValues.reserve(4);
  VariableValues.reserve(8);
  StringValues.reserve(24);
  IntValues.reserve(128);
  FloatValues.reserve(128);
  EnumValues.reserve(24);
  ObjectFields.reserve(64);
  ObjectValues.reserve(16);
  Selections.reserve(128);
  SelectionSets.reserve(48);
  Fields.reserve(128);
  InlineFragments.reserve(16);
  FragmentSpreads.reserve(16);
  OperationDefinitions.reserve(8);
  VariableDefinitions.reserve(8);
  FragmentDefinitions.reserve(8);
  for (int i = 0; i < 48; ++i) Refs.AddBlock();
}

Document NewDocument() { return Document(); }

void Document::Reset() {
  Generation = NextGeneration();
  RootNodes.clear();
  SchemaDefinitions.clear();
  SchemaExtensions.clear();
  RootOperationTypeDefinitions.clear();
  Directives.clear();
  Arguments.clear();
  ObjectTypeDefinitions.clear();
  ObjectTypeExtensions.clear();
  FieldDefinitions.clear();
  Types.clear();
  InputValueDefinitions.clear();
  InputObjectTypeDefinitions.clear();
  InputObjectTypeExtensions.clear();
  ScalarTypeDefinitions.clear();
  ScalarTypeExtensions.clear();
  InterfaceTypeDefinitions.clear();
  InterfaceTypeExtensions.clear();
  UnionTypeDefinitions.clear();
  UnionTypeExtensions.clear();
  EnumTypeDefinitions.clear();
  EnumTypeExtensions.clear();
  EnumValueDefinitions.clear();
  DirectiveDefinitions.clear();
  Values.clear();
  ListValues.clear();
  VariableValues.clear();
  StringValues.clear();
  IntValues.clear();
  FloatValues.clear();
  EnumValues.clear();
  ObjectFields.clear();
  ObjectValues.clear();
  Selections.clear();
  SelectionSets.clear();
  Fields.clear();
  InlineFragments.clear();
  FragmentSpreads.clear();
  OperationDefinitions.clear();
  VariableDefinitions.clear();
  FragmentDefinitions.clear();
  Refs.Reset();
  RefIndex = -1;
  Index.Reset();
  Input.Reset();
}


ByteSliceReference Document::copyByteSliceReference(ByteSliceReference ref) {
  if (ref.Start == ref.End) return ByteSliceReference{};
  // The view stays readable while the append grows the input.
  return Input.AppendInputBytes(Input.ByteSlice(ref));
}

void Document::AddRootNode(Node node) {
  RootNodes.push_back(node);
  Index.AddNodeStr(NodeNameUnsafeString(node), node);
}

void Document::UpdateRootNode(size_t position, int32_t ref, NodeKind kind) { RootNodes[position] = Node{kind, ref}; }

void Document::DeleteRootNode(Node node) {
  auto it = std::find(RootNodes.begin(), RootNodes.end(), node);
  if (it != RootNodes.end()) RootNodes.erase(it);
}

void Document::DeleteRootNodes(std::span<const Node> nodes) {
  for (const Node& n : nodes) DeleteRootNode(n);
}

void Document::RemoveMergedTypeExtensions() {
  for (size_t i = 0; i < Index.MergedTypeExtensions.size(); ++i) RemoveRootNode(Index.MergedTypeExtensions[i]);
}

bool Document::NodeIsLastRootNode(Node node) const {
  for (auto it = RootNodes.rbegin(); it != RootNodes.rend(); ++it) {
    if (it->Kind == NodeKindUnknown) continue;
    return *it == node;
  }
  return false;
}

bool Document::TypeDefinitionContainsImplementsInterface(std::string_view type_name,
                                                         std::string_view interface_name) const {
  auto [node, found] = Index.FirstNodeByNameBytes(type_name);
  if (!found || node.Kind != NodeKindObjectTypeDefinition) return false;
  return ObjectTypeDefinitionImplementsInterface(node.Ref, interface_name);
}

bool Document::ObjectTypeDefinitionImplementsInterface(int32_t ref, std::string_view interface_name) const {
  for (int32_t type_ref : Refs.View(ObjectTypeDefinitions[ref].ImplementsInterfaces.Refs)) {
    if (ResolveTypeNameBytes(type_ref) == interface_name) return true;
  }
  return false;
}

std::string_view Document::NodeNameBytes(Node node) const {
  ByteSliceReference name;
  switch (node.Kind) {
    case NodeKindObjectTypeDefinition:
      name = ObjectTypeDefinitions[node.Ref].Name;
      break;
    case NodeKindObjectTypeExtension:
      name = ObjectTypeExtensions[node.Ref].ObjectTypeDefinition.Name;
      break;
    case NodeKindInterfaceTypeDefinition:
      name = InterfaceTypeDefinitions[node.Ref].Name;
      break;
    case NodeKindInterfaceTypeExtension:
      name = InterfaceTypeExtensions[node.Ref].InterfaceTypeDefinition.Name;
      break;
    case NodeKindUnionTypeDefinition:
      name = UnionTypeDefinitions[node.Ref].Name;
      break;
    case NodeKindUnionTypeExtension:
      name = UnionTypeExtensions[node.Ref].UnionTypeDefinition.Name;
      break;
    case NodeKindEnumTypeDefinition:
      name = EnumTypeDefinitions[node.Ref].Name;
      break;
    case NodeKindEnumTypeExtension:
      name = EnumTypeExtensions[node.Ref].EnumTypeDefinition.Name;
      break;
    case NodeKindInputObjectTypeDefinition:
      name = InputObjectTypeDefinitions[node.Ref].Name;
      break;
    case NodeKindInputObjectTypeExtension:
      name = InputObjectTypeExtensions[node.Ref].InputObjectTypeDefinition.Name;
      break;
    case NodeKindScalarTypeDefinition:
      name = ScalarTypeDefinitions[node.Ref].Name;
      break;
    case NodeKindScalarTypeExtension:
      name = ScalarTypeExtensions[node.Ref].ScalarTypeDefinition.Name;
      break;
    case NodeKindDirectiveDefinition:
      name = DirectiveDefinitions[node.Ref].Name;
      break;
    case NodeKindField:
      name = Fields[node.Ref].Name;
      break;
    case NodeKindDirective:
      name = Directives[node.Ref].Name;
      break;
    default:
      return std::string_view();
  }
  return Input.ByteSlice(name);
}

std::span<const int32_t> Document::NodeFieldDefinitions(Node node) const {
  switch (node.Kind) {
    case NodeKindObjectTypeDefinition:
      return Refs.View(ObjectTypeDefinitions[node.Ref].FieldsDefinition.Refs);
    case NodeKindObjectTypeExtension:
      return Refs.View(ObjectTypeExtensions[node.Ref].ObjectTypeDefinition.FieldsDefinition.Refs);
    case NodeKindInterfaceTypeDefinition:
      return Refs.View(InterfaceTypeDefinitions[node.Ref].FieldsDefinition.Refs);
    case NodeKindInterfaceTypeExtension:
      return Refs.View(InterfaceTypeExtensions[node.Ref].InterfaceTypeDefinition.FieldsDefinition.Refs);
    case NodeKindUnionTypeDefinition:
      return Refs.View(UnionTypeDefinitions[node.Ref].FieldsDefinition.Refs);
    default:
      return {};
  }
}

bool Document::NodeImplementsInterface(Node node, Node interface_node) const {
  const std::span<const int32_t> fields = NodeFieldDefinitions(node);
  for (int32_t want : NodeFieldDefinitions(interface_node)) {
    const std::string_view name = FieldDefinitionNameBytes(want);
    const bool has = std::any_of(fields.begin(), fields.end(),
                                 [&](int32_t have) { return FieldDefinitionNameBytes(have) == name; });
    if (!has) return false;
  }
  return true;
}

bool Document::NodeIsUnionMember(Node node, Node union_node) const {
  const std::string_view name = NodeNameBytes(node);
  for (int32_t member : Refs.View(UnionTypeDefinitions[union_node.Ref].UnionMemberTypes.Refs)) {
    if (ResolveTypeNameBytes(member) == name) return true;
  }
  return false;
}

}  // namespace quorb::pkg::ast
