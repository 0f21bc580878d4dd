/*
 * Manages a document's whole state (create, reset, copy, measure), its list of root nodes, and its
 * name and type relation queries. Reset, copy and measure go through one shared list of arrays,
 * then handle the ref pool, name index and input separately, since those are not record arrays.
 * Adding a root node reads its name out of the input through its record, so both must be in place
 * first. The type queries start from a node's kind and ref, fetch child refs from the pool and
 * compare names as bytes.
 */
#include "pkg/ast/document.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

namespace quorb::pkg::ast {

namespace {

// The first call returns 1, so 0 stays free to mean no generation. Relaxed order is enough: the
// atomic addition alone makes the numbers distinct, and no other data is published through them.
uint64_t NextGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The pack expands inside each call: with one document `f` gets one array, with two it gets the
// same array of both, as CopyFrom needs. Self may deduce to a const document, which lets
// RetainedBytes use it. A new record array must be listed here, or Reset would leave its old
// records, CopyFrom would skip it and RetainedBytes would not count it.
template <class F, class... Self>
void Document::ForEachArray(F&& f, Self&... self) {
  f(self.RootNodes...);
  f(self.SchemaDefinitions...);
  f(self.SchemaExtensions...);
  f(self.RootOperationTypeDefinitions...);
  f(self.Directives...);
  f(self.DirectiveArguments...);
  f(self.Arguments...);
  f(self.ObjectTypeDefinitions...);
  f(self.ObjectTypeExtensions...);
  f(self.FieldDefinitions...);
  f(self.Types...);
  f(self.TypeMarks...);
  f(self.InputValueDefinitions...);
  f(self.InputObjectTypeDefinitions...);
  f(self.InputObjectTypeExtensions...);
  f(self.ScalarTypeDefinitions...);
  f(self.ScalarTypeExtensions...);
  f(self.InterfaceTypeDefinitions...);
  f(self.InterfaceTypeExtensions...);
  f(self.UnionTypeDefinitions...);
  f(self.UnionTypeExtensions...);
  f(self.EnumTypeDefinitions...);
  f(self.EnumTypeExtensions...);
  f(self.EnumValueDefinitions...);
  f(self.DirectiveDefinitions...);
  f(self.Values...);
  f(self.ListValues...);
  f(self.VariableValues...);
  f(self.StringValues...);
  f(self.IntValues...);
  f(self.FloatValues...);
  f(self.EnumValues...);
  f(self.ObjectFields...);
  f(self.ObjectValues...);
  f(self.Selections...);
  f(self.SelectionSets...);
  f(self.Fields...);
  f(self.FieldLists...);
  f(self.InlineFragments...);
  f(self.FragmentSpreads...);
  f(self.OperationDefinitions...);
  f(self.VariableDefinitions...);
  f(self.VariableDefinitionDirectives...);
  f(self.FragmentDefinitions...);
  f(self.ResolvedFields...);
}

Document::Document() : Generation(NextGeneration()) {
  // No room is reserved: each array takes storage when its kind first
  // appears and grows with what the document holds, so a document kept
  // while its request waits for post-processing costs in proportion to its
  // query. The pool's 48 blocks take storage when first handed out.
  Refs.AddBlocks(48);
}

Document::~Document() = default;
// A move copies plain numbers such as Generation and RefIndex, so the target counts as the same
// document state, and the source still holds those numbers until it is reset.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document NewDocument() { return Document(); }

void Document::Reset() {
  Generation = NextGeneration();
  ForEachArray([](auto& array) { array.clear(); }, *this);
  ResolvedAgainst = 0;
  Refs.Reset();
  // Goes with the pool's reset: the next NextRefIndex call then hands out block 0 again.
  RefIndex = -1;
  Index.Reset();
  Input.Reset();
}

void Document::CopyFrom(const Document& source) {
  // A self-copy keeps its Generation too, because nothing changes; going on would assign each
  // array from its own elements.
  if (&source == this) return;
  Generation = NextGeneration();
  ForEachArray(
      [](auto& to, const auto& from) {
        // Records refer to each other by refs and byte ranges, so a plain copy is complete. A
        // record that owned memory would fail to compile here.
        static_assert(std::is_trivially_copyable_v<typename std::decay_t<decltype(from)>::value_type>);
        to.assign(from.begin(), from.end());
      },
      *this, source);
  ResolvedAgainst = source.ResolvedAgainst;
  // RefIndex + 1 is the number of blocks handed out: -1 gives 0 blocks, 4 gives 5.
  Refs.CopyFrom(source.Refs, static_cast<size_t>(source.RefIndex + 1));
  RefIndex = source.RefIndex;
  Index.CopyFrom(source.Index);
  Input.CopyFrom(source.Input);
}

size_t Document::RetainedBytes() const {
  size_t bytes = 0;
  // Counts capacity rather than size, because clearing an array keeps its room. The sizeof operand
  // is not evaluated, so an empty array is not read.
  ForEachArray([&](const auto& array) { bytes += array.capacity() * sizeof(array[0]); }, *this);
  return bytes + Refs.RetainedBytes() + Input.RetainedBytes() + Index.RetainedBytes();
}

ByteSliceReference Document::copyByteSliceReference(ByteSliceReference ref) {
  if (ref.Start == ref.End) return ByteSliceReference{};
  // The view stays readable while the append grows the input.
  return Input.AppendInputBytes(Input.ByteSlice(ref));
}

void Document::AddRootNode(Node node) {
  RootNodes.push_back(node);
  // A kind that NodeNameBytes does not name, such as an operation definition, is passed to the
  // index with an empty name.
  Index.AddNodeStr(NodeNameUnsafeString(node), node);
}

void Document::UpdateRootNode(size_t position, int32_t ref, NodeKind kind) { RootNodes[position] = Node{kind, ref}; }

void Document::DeleteRootNode(Node node) {
  auto it = std::find(RootNodes.begin(), RootNodes.end(), node);
  if (it != RootNodes.end()) RootNodes.erase(it);
}

// Each listed node takes out one entry: removing {A, A} from [A, B, A] leaves [B]. The span must
// not look into RootNodes itself, since every erase shifts the entries behind it.
void Document::DeleteRootNodes(std::span<const Node> nodes) {
  for (const Node& n : nodes) DeleteRootNode(n);
}

void Document::RemoveMergedTypeExtensions() {
  for (size_t i = 0; i < Index.MergedTypeExtensions.size(); ++i) RemoveRootNode(Index.MergedTypeExtensions[i]);
}

// Scans from the back: in [A, B, unknown] the last node is B. A list that is empty or holds only
// unknown entries gives false.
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
  // Only the first node under the name is looked at, so if that is an extension the answer is
  // false even when a definition follows.
  if (!found || node.Kind != NodeKindObjectTypeDefinition) return false;
  return ObjectTypeDefinitionImplementsInterface(node.Ref, interface_name);
}

bool Document::ObjectTypeDefinitionImplementsInterface(int32_t ref, std::string_view interface_name) const {
  for (int32_t type_ref : Refs.View(ObjectTypeDefinitions[ref].ImplementsInterfaces.Refs)) {
    if (ResolveTypeNameBytes(type_ref) == interface_name) return true;
  }
  return false;
}

// The ref is an index into the array of the node's kind, so kind and ref must belong together.
// Extensions keep their name in the definition record nested inside them. A field gives its name,
// not its alias.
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
    // Union definitions have a field list of their own; union extensions fall to the default and
    // give an empty span.
    case NodeKindUnionTypeDefinition:
      return Refs.View(UnionTypeDefinitions[node.Ref].FieldsDefinition.Refs);
    default:
      return {};
  }
}

// Compares field names only, not types, arguments or the declared implements list. A node with id,
// name and age satisfies an interface with id and name, but fails one with id and email at email.
// An interface without fields is satisfied by every node.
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
  // The kind of `union_node` is not checked: its ref indexes the union definitions directly, so
  // the caller must pass a union definition, not an extension.
  for (int32_t member : Refs.View(UnionTypeDefinitions[union_node.Ref].UnionMemberTypes.Refs)) {
    if (ResolveTypeNameBytes(member) == name) return true;
  }
  return false;
}

}  // namespace quorb::pkg::ast
