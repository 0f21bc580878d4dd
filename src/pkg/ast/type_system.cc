// Type-system definitions: object types, field definitions, interfaces,
// unions, input objects, input value definitions, directive definitions,
// schema definitions, root operation types, scalars and enums.
#include <algorithm>
#include <set>

#include "pkg/ast/document.h"

namespace quorb::pkg::ast {
namespace {

// Reads, builds, merges and edits the type-system part of a Document. Records live in one array
// per kind and name each other by index; child lists are RefLists viewed through Refs, and names
// are slices of Input. Add methods only append a record, while the Import methods for whole types
// also copy in the text and lists and register a root node. Extensions are either merged into an
// existing definition or turned into a new one, and both paths log the extension in
// Index.MergedTypeExtensions. Root operation imports also keep the operation type names in Index
// current.
template <class T>
int32_t AppendRecord(RecordArray<T>& array, const T& record) {
  array.push_back(record);
  // The ref is the position of the record just pushed: an array of 3 grows to 4 and the call
  // returns 3. Refs are plain positions, so erasing or reordering entries would change what the
  // refs held elsewhere mean.
  return static_cast<int32_t>(array.size() - 1);
}

// The emptiness test must come first, since front() on an empty span is undefined. An empty list
// therefore has no first entry and the answer is false. A list with one entry has that entry as
// both first and last.
bool IsFirstOf(std::span<const int32_t> list, int32_t ref) { return !list.empty() && list.front() == ref; }
bool IsLastOf(std::span<const int32_t> list, int32_t ref) { return !list.empty() && list.back() == ref; }

// Merging an extension into its definition, one list at a time: when the
// extension has entries in the list, they are appended to the definition's
// and the definition's flag for the list is set.
template <class List>
void MergeList(Document& doc, List& definition, bool& definition_has, const List& extension, bool extension_has) {
  // The flag decides, not the list: entries under a cleared flag are not merged. Returning here
  // also leaves the definition's own flag alone, so an extension without entries cannot clear it.
  if (!extension_has) return;
  // Entries are appended without a search for duplicates. With definition refs [1, 2] and
  // extension refs [5, 2], all four refs end up in the definition's list.
  doc.Refs.AppendAll(definition.Refs, doc.Refs.View(extension.Refs));
  definition_has = true;
}

// Object and interface types merge their fields, directives and implemented
// interfaces (which have no flag).
template <class Definition>
void MergeImplementingType(Document& doc, Definition& d, const Definition& e) {
  // Fields and directives are each guarded by their own flag, so an extension that brings only
  // directives leaves the field list and its flag untouched.
  MergeList(doc, d.FieldsDefinition, d.HasFieldDefinitions, e.FieldsDefinition, e.HasFieldDefinitions);
  MergeList(doc, d.Directives, d.HasDirectives, e.Directives, e.HasDirectives);
  // With no flag to consult, the length of the list itself decides whether there is anything to
  // append.
  if (!e.ImplementsInterfaces.Refs.empty()) {
    doc.Refs.AppendAll(d.ImplementsInterfaces.Refs, doc.Refs.View(e.ImplementsInterfaces.Refs));
  }
}

}  // namespace

// A description's content, or the empty view when it is undefined.
#define QUORB_AST_DESCRIPTION(desc) ((desc).IsDefined ? Input.ByteSlice((desc).Content) : std::string_view())

// ---- Object types ------------------------------------------------------------------

std::string_view Document::ObjectTypeDescriptionNameBytes(int32_t ref) const {
  // An undefined description and a defined but empty one both come back as an empty view. A caller
  // that must tell them apart has to read IsDefined on the record.
  return QUORB_AST_DESCRIPTION(ObjectTypeDefinitions[ref].Description);
}

// Scans the type's own field list by name. Fields from an extension count only once that extension
// has been merged into this definition.
bool Document::ObjectTypeDefinitionHasField(int32_t ref, std::string_view field_name) const {
  return FieldDefinitionsContainField(Refs.View(ObjectTypeDefinitions[ref].FieldsDefinition.Refs), field_name);
}

// Stores the record and returns its ref, but registers no root node. A definition added this way
// is not a root of the document until the caller also calls AddRootNode, as the import methods do.
int32_t Document::AddObjectTypeDefinition(const ast::ObjectTypeDefinition& def) {
  return AppendRecord(ObjectTypeDefinitions, def);
}

// Shorthand for a type without directives; the longer import does all the work, including the root
// node.
int32_t Document::ImportObjectTypeDefinition(std::string_view name, std::string_view description,
                                             std::span<const int32_t> field_refs,
                                             std::span<const int32_t> interface_refs) {
  return ImportObjectTypeDefinitionWithDirectives(name, description, field_refs, interface_refs, {});
}

// The refs passed in must already name stored fields, interface types and directives; they are put
// into lists of the new type's own without being checked. The type's name is not checked against
// existing definitions either.
int32_t Document::ImportObjectTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                           std::span<const int32_t> field_refs,
                                                           std::span<const int32_t> interface_refs,
                                                           std::span<const int32_t> directive_refs) {
  ast::ObjectTypeDefinition def;
  def.Name = Input.AppendInputString(name);
  def.Description = ImportDescription(description);
  def.FieldsDefinition.Refs = Refs.NewList(field_refs);
  // Each flag is set from the span that filled its list, which keeps the pair consistent for code
  // that reads only the flag, such as MergeList.
  def.HasFieldDefinitions = !field_refs.empty();
  def.ImplementsInterfaces.Refs = Refs.NewList(interface_refs);
  def.Directives.Refs = Refs.NewList(directive_refs);
  def.HasDirectives = !directive_refs.empty();
  // The record goes in before its root node, because the node needs the ref that this call
  // returns.
  const int32_t ref = AddObjectTypeDefinition(def);
  AddRootNode(Node{NodeKindObjectTypeDefinition, ref});
  return ref;
}

// Takes a type out of the root nodes and the name index. The method itself erases nothing from
// ObjectTypeDefinitions, so the refs of other object types keep their meaning. It returns false,
// with nothing changed, when the name is unknown or when the first node filed under it is of
// another kind.
bool Document::RemoveObjectTypeDefinition(std::string_view name) {
  auto [node, found] = Index.FirstNodeByNameBytes(name);
  if (!found || node.Kind != NodeKindObjectTypeDefinition) return false;
  RemoveRootNode(node);
  Index.RemoveNodeByName(name);
  return true;
}

// An extension record wraps a complete definition record, so its name, lists and flags are read
// one level down.
std::string_view Document::ObjectTypeExtensionNameBytes(int32_t ref) const {
  return Input.ByteSlice(ObjectTypeExtensions[ref].ObjectTypeDefinition.Name);
}
std::string_view Document::ObjectTypeExtensionDescriptionNameBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(ObjectTypeExtensions[ref].ObjectTypeDefinition.Description);
}
bool Document::ObjectTypeExtensionHasFieldDefinitions(int32_t ref) const {
  return ObjectTypeExtensions[ref].ObjectTypeDefinition.HasFieldDefinitions;
}
bool Document::ObjectTypeExtensionHasDirectives(int32_t ref) const {
  return ObjectTypeExtensions[ref].ObjectTypeDefinition.HasDirectives;
}

// Merges fields, directives and interfaces into the definition in place. The definition keeps its
// own name and description; the names of the two are not compared, so the caller must pair them
// correctly. The extension record stays in its array and is only logged as merged.
void Document::ExtendObjectTypeDefinitionByObjectTypeExtension(int32_t definition, int32_t extension) {
  ast::ObjectTypeDefinition& d = ObjectTypeDefinitions[definition];
  const ast::ObjectTypeDefinition& e = ObjectTypeExtensions[extension].ObjectTypeDefinition;
  // The references d and e stay valid across this call because merging touches ref lists and flags
  // and adds no definition or extension records.
  MergeImplementingType(*this, d, e);
  Index.MergedTypeExtensions.push_back(Node{NodeKindObjectTypeExtension, extension});
}

// Makes a new definition and root node from the extension's name, description and lists, without
// looking for a definition to extend. The new type names the same field and directive records as
// the extension, so an edit to one of those records shows through both.
void Document::ImportAndExtendObjectTypeDefinitionByObjectTypeExtension(int32_t extension) {
  const ast::ObjectTypeDefinition e = ObjectTypeExtensions[extension].ObjectTypeDefinition;
  // The flags of the extension are not passed on: the import works them out again from whether the
  // lists are empty.
  ImportObjectTypeDefinitionWithDirectives(Input.ByteSlice(e.Name), QUORB_AST_DESCRIPTION(e.Description),
                                           Refs.View(e.FieldsDefinition.Refs), Refs.View(e.ImplementsInterfaces.Refs),
                                           Refs.View(e.Directives.Refs));
  Index.MergedTypeExtensions.push_back(Node{NodeKindObjectTypeExtension, extension});
}

// Only stores the extension. Neither a root node nor a merge follows from this call.
int32_t Document::AddObjectTypeDefinitionExtension(const ast::ObjectTypeExtension& ext) {
  return AppendRecord(ObjectTypeExtensions, ext);
}

// ---- Field definitions ------------------------------------------------------------------

std::string_view Document::FieldDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(FieldDefinitions[ref].Description);
}

// The position is judged within the enclosing node's field list, so the same ref can be first
// under one node and not under another.
bool Document::FieldDefinitionIsFirst(int32_t ref, Node enclosing) const {
  return IsFirstOf(NodeFieldDefinitions(enclosing), ref);
}
bool Document::FieldDefinitionIsLast(int32_t ref, Node enclosing) const {
  return IsLastOf(NodeFieldDefinitions(enclosing), ref);
}

std::span<const int32_t> Document::FieldDefinitionDirectives(int32_t ref) const {
  return Refs.View(FieldDefinitions[ref].Directives.Refs);
}

// Returns the first directive with that name, so a repeated directive yields its earliest use. On
// a miss the ref is 0, which is also a valid index, so the bool must be tested before the ref is
// used.
std::pair<int32_t, bool> Document::FieldDefinitionDirectiveByName(int32_t ref, std::string_view name) const {
  for (int32_t d : FieldDefinitionDirectives(ref)) {
    if (DirectiveNameBytes(d) == name) return {d, true};
  }
  return {0, false};
}

bool Document::FieldDefinitionHasNamedDirective(int32_t ref, std::string_view name) const {
  return FieldDefinitionDirectiveByName(ref, name).second;
}

// The result is a view into the document's ref storage, not a copy, so take it again after an edit
// that may change that storage.
std::span<const int32_t> Document::FieldDefinitionArgumentsDefinitions(int32_t ref) const {
  return Refs.View(FieldDefinitions[ref].ArgumentsDefinition.Refs);
}

// Goes from the field's type to its name and from the name to the first node indexed under it.
// Only the node is returned; the found flag of the lookup is dropped.
Node Document::FieldDefinitionTypeNode(int32_t ref) const {
  return Index.FirstNodeByNameBytes(ResolveTypeNameBytes(FieldDefinitions[ref].Type)).first;
}

// Root types answer with the operation's name, other types with their own. If Index.QueryTypeName
// is "RootQuery", the object type RootQuery gives "query" and a type User gives "User". An
// extension of RootQuery gives its own name, since only object type definitions are tested.
std::string_view Document::FieldDefinitionResolverTypeName(Node enclosing) const {
  if (enclosing.Kind == NodeKindObjectTypeDefinition) {
    const std::string_view name = ObjectTypeDefinitionNameBytes(enclosing.Ref);
    // The comparison is with the names held in Index, which the root operation imports below set.
    // Should one type serve several operations, the earliest test wins: query, then mutation, then
    // subscription.
    if (name == Index.QueryTypeName) return "query";
    if (name == Index.MutationTypeName) return "mutation";
    if (name == Index.SubscriptionTypeName) return "subscription";
  }
  return NodeNameBytes(enclosing);
}

// Works on a bare list of refs so that object types and unions can share it. An empty list gives
// false.
bool Document::FieldDefinitionsContainField(std::span<const int32_t> refs, std::string_view name) const {
  return std::any_of(refs.begin(), refs.end(), [&](int32_t r) { return FieldDefinitionNameBytes(r) == name; });
}

int32_t Document::AddFieldDefinition(const ast::FieldDefinition& def) { return AppendRecord(FieldDefinitions, def); }

// The field belongs to no type yet: the caller passes the returned ref on in the field list of a
// type import. The type ref must already name an entry in Types, and argument refs name input
// value definitions.
int32_t Document::ImportFieldDefinition(std::string_view name, std::string_view description, int32_t type_ref,
                                        std::span<const int32_t> argument_refs,
                                        std::span<const int32_t> directive_refs) {
  ast::FieldDefinition def;
  def.Name = Input.AppendInputString(name);
  def.Description = ImportDescription(description);
  def.Type = type_ref;
  def.ArgumentsDefinition.Refs = Refs.NewList(argument_refs);
  def.HasArgumentsDefinitions = !argument_refs.empty();
  def.Directives.Refs = Refs.NewList(directive_refs);
  def.HasDirectives = !directive_refs.empty();
  return AddFieldDefinition(def);
}

// Unlinks fields from one object type; the field records stay where they are, so other lists that
// name them still work. Refs that the type does not hold are skipped. Each entry of refs removes
// one occurrence at most.
void Document::RemoveFieldDefinitionsFromObjectTypeDefinition(std::span<const int32_t> refs, int32_t object_type) {
  RefList& list = ObjectTypeDefinitions[object_type].FieldsDefinition.Refs;
  for (int32_t r : refs) {
    // The view is taken afresh on each pass because the previous pass may have shortened the list.
    // For fields [4, 7, 9] and refs [7, 9], the first pass removes position 1 and leaves [4, 9];
    // the second must find 9 at position 1, not at its old position 2.
    const std::span<const int32_t> fields = Refs.View(list);
    auto it = std::find(fields.begin(), fields.end(), r);
    if (it != fields.end()) Refs.RemoveAt(list, static_cast<size_t>(it - fields.begin()));
  }
  // Removing the last field has to clear the flag too, or code that reads only the flag would
  // still expect fields.
  ObjectTypeDefinitions[object_type].HasFieldDefinitions = !list.empty();
}

// ---- Interfaces ----------------------------------------------------------------------------

std::string_view Document::InterfaceTypeDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(InterfaceTypeDefinitions[ref].Name);
}
std::string_view Document::InterfaceTypeDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(InterfaceTypeDefinitions[ref].Description);
}

// Looks only at the interfaces this one lists directly. If A implements B and B implements C,
// asking A about C gives false unless A lists C as well.
bool Document::InterfaceTypeDefinitionImplementsInterface(int32_t ref, std::string_view interface_name) const {
  for (int32_t t : Refs.View(InterfaceTypeDefinitions[ref].ImplementsInterfaces.Refs)) {
    if (ResolveTypeNameBytes(t) == interface_name) return true;
  }
  return false;
}

// Finds the object types and interfaces that list this interface, by walking the root nodes and
// comparing names. As with the method above, only direct listings count. The result holds no node
// twice and is empty when nothing implements the interface.
std::vector<Node> Document::InterfaceTypeDefinitionImplementedByRootNodes(int32_t ref) const {
  const std::string_view name = InterfaceTypeDefinitionNameBytes(ref);
  const Node self{NodeKindInterfaceTypeDefinition, ref};
  std::vector<Node> out;
  for (const Node& root : RootNodes) {
    // The interface never reports itself through its own root node, even if its list names it.
    if (root == self) continue;
    std::span<const int32_t> implements;
    if (root.Kind == NodeKindObjectTypeDefinition) {
      implements = Refs.View(ObjectTypeDefinitions[root.Ref].ImplementsInterfaces.Refs);
    } else if (root.Kind == NodeKindInterfaceTypeDefinition) {
      implements = Refs.View(InterfaceTypeDefinitions[root.Ref].ImplementsInterfaces.Refs);
    } else {
      // Other kinds are passed over, type extensions among them, so an interface listed only by an
      // extension counts once that extension has been merged.
      continue;
    }
    for (int32_t t : implements) {
      if (TypeNameBytes(t) != name) continue;
      // The node added is the one the index files first under that name, not necessarily the root
      // node being visited. Two roots of the same name therefore lead to the same node, and the
      // search of out keeps it from being added again.
      auto [node, found] = Index.FirstNodeByNameBytes(NodeNameBytes(root));
      if (found && std::find(out.begin(), out.end(), node) == out.end()) out.push_back(node);
    }
  }
  // Ref is a position within one kind, so object type 2 and interface 2 compare as equal, and
  // std::sort promises no order between equal entries. Callers may rely on rising refs but not on
  // which kind comes first in a tie.
  std::sort(out.begin(), out.end(), [](const Node& a, const Node& b) { return a.Ref < b.Ref; });
  return out;
}

int32_t Document::AddInterfaceTypeDefinition(const ast::InterfaceTypeDefinition& def) {
  return AppendRecord(InterfaceTypeDefinitions, def);
}

// Gives an interface that implements nothing and carries no directives; use the longer form for
// either.
int32_t Document::ImportInterfaceTypeDefinition(std::string_view name, std::string_view description,
                                                std::span<const int32_t> field_refs) {
  return ImportInterfaceTypeDefinitionWithDirectives(name, description, field_refs, {}, {});
}

// Follows the same steps as the object type import: text, lists with their flags, record, then
// root node. Interfaces may themselves implement interfaces, hence interface_refs.
int32_t Document::ImportInterfaceTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                              std::span<const int32_t> field_refs,
                                                              std::span<const int32_t> interface_refs,
                                                              std::span<const int32_t> directive_refs) {
  ast::InterfaceTypeDefinition def;
  def.Name = Input.AppendInputString(name);
  def.Description = ImportDescription(description);
  def.FieldsDefinition.Refs = Refs.NewList(field_refs);
  def.HasFieldDefinitions = !field_refs.empty();
  def.ImplementsInterfaces.Refs = Refs.NewList(interface_refs);
  def.Directives.Refs = Refs.NewList(directive_refs);
  def.HasDirectives = !directive_refs.empty();
  const int32_t ref = AddInterfaceTypeDefinition(def);
  AddRootNode(Node{NodeKindInterfaceTypeDefinition, ref});
  return ref;
}

// As with object types, the extension's data sits in the definition record it wraps.
std::string_view Document::InterfaceTypeExtensionNameBytes(int32_t ref) const {
  return Input.ByteSlice(InterfaceTypeExtensions[ref].InterfaceTypeDefinition.Name);
}
std::string_view Document::InterfaceTypeExtensionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(InterfaceTypeExtensions[ref].InterfaceTypeDefinition.Description);
}
bool Document::InterfaceTypeExtensionHasFieldDefinitions(int32_t ref) const {
  return InterfaceTypeExtensions[ref].InterfaceTypeDefinition.HasFieldDefinitions;
}
bool Document::InterfaceTypeExtensionHasDirectives(int32_t ref) const {
  return InterfaceTypeExtensions[ref].InterfaceTypeDefinition.HasDirectives;
}

// Uses the same merge as object types, so fields, directives and implemented interfaces are all
// carried over, while the definition keeps its description.
void Document::ExtendInterfaceTypeDefinitionByInterfaceTypeExtension(int32_t definition, int32_t extension) {
  ast::InterfaceTypeDefinition& d = InterfaceTypeDefinitions[definition];
  const ast::InterfaceTypeDefinition& e = InterfaceTypeExtensions[extension].InterfaceTypeDefinition;
  MergeImplementingType(*this, d, e);
  Index.MergedTypeExtensions.push_back(Node{NodeKindInterfaceTypeExtension, extension});
}

// Used without a target definition: the extension's content becomes an interface in its own right,
// including the interfaces it implements. Calling it twice for one extension creates two
// definitions and two log entries.
void Document::ImportAndExtendInterfaceTypeDefinitionByInterfaceTypeExtension(int32_t extension) {
  const ast::InterfaceTypeDefinition e = InterfaceTypeExtensions[extension].InterfaceTypeDefinition;
  ImportInterfaceTypeDefinitionWithDirectives(Input.ByteSlice(e.Name), QUORB_AST_DESCRIPTION(e.Description),
                                              Refs.View(e.FieldsDefinition.Refs),
                                              Refs.View(e.ImplementsInterfaces.Refs), Refs.View(e.Directives.Refs));
  Index.MergedTypeExtensions.push_back(Node{NodeKindInterfaceTypeExtension, extension});
}

int32_t Document::AddInterfaceTypeExtension(const ast::InterfaceTypeExtension& ext) {
  return AppendRecord(InterfaceTypeExtensions, ext);
}

// ---- Unions --------------------------------------------------------------------------------

std::string_view Document::UnionTypeDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(UnionTypeDefinitions[ref].Name);
}
std::string_view Document::UnionTypeDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(UnionTypeDefinitions[ref].Description);
}

// Reads the union's own FieldsDefinition and not the fields of its member types. The union imports
// below do not fill that list, so for a union made by them it stays at its default.
bool Document::UnionTypeDefinitionHasField(int32_t ref, std::string_view field_name) const {
  return FieldDefinitionsContainField(Refs.View(UnionTypeDefinitions[ref].FieldsDefinition.Refs), field_name);
}

// The ref here is one held in the union's member list, that is a type ref, and not the ref of the
// object type it names.
bool Document::UnionMemberTypeIsFirst(int32_t member_ref, Node enclosing) const {
  return IsFirstOf(NodeUnionMemberRefs(enclosing), member_ref);
}
bool Document::UnionMemberTypeIsLast(int32_t member_ref, Node enclosing) const {
  return IsLastOf(NodeUnionMemberRefs(enclosing), member_ref);
}

int32_t Document::AddUnionTypeDefinition(const ast::UnionTypeDefinition& def) {
  return AppendRecord(UnionTypeDefinitions, def);
}

// A union without directives; the members may be empty, which leaves HasUnionMemberTypes false.
int32_t Document::ImportUnionTypeDefinition(std::string_view name, std::string_view description,
                                            std::span<const int32_t> member_refs) {
  return ImportUnionTypeDefinitionWithDirectives(name, description, member_refs, {});
}

// Members are given as type refs, so they link to their object types by name and those types need
// not exist yet when the union is imported.
int32_t Document::ImportUnionTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                          std::span<const int32_t> member_refs,
                                                          std::span<const int32_t> directive_refs) {
  ast::UnionTypeDefinition def;
  def.Name = Input.AppendInputString(name);
  def.Description = ImportDescription(description);
  def.UnionMemberTypes.Refs = Refs.NewList(member_refs);
  def.HasUnionMemberTypes = !member_refs.empty();
  def.Directives.Refs = Refs.NewList(directive_refs);
  def.HasDirectives = !directive_refs.empty();
  const int32_t ref = AddUnionTypeDefinition(def);
  AddRootNode(Node{NodeKindUnionTypeDefinition, ref});
  return ref;
}

std::string_view Document::UnionTypeExtensionNameBytes(int32_t ref) const {
  return Input.ByteSlice(UnionTypeExtensions[ref].UnionTypeDefinition.Name);
}
std::string_view Document::UnionTypeExtensionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(UnionTypeExtensions[ref].UnionTypeDefinition.Description);
}
bool Document::UnionTypeExtensionHasUnionMemberTypes(int32_t ref) const {
  return UnionTypeExtensions[ref].UnionTypeDefinition.HasUnionMemberTypes;
}
bool Document::UnionTypeExtensionHasDirectives(int32_t ref) const {
  return UnionTypeExtensions[ref].UnionTypeDefinition.HasDirectives;
}

// Appends the extension's directives and members to the definition. A member that both sides list
// ends up in the list twice, since the merge does not compare entries.
void Document::ExtendUnionTypeDefinitionByUnionTypeExtension(int32_t definition, int32_t extension) {
  ast::UnionTypeDefinition& d = UnionTypeDefinitions[definition];
  const ast::UnionTypeDefinition& e = UnionTypeExtensions[extension].UnionTypeDefinition;
  MergeList(*this, d.Directives, d.HasDirectives, e.Directives, e.HasDirectives);
  MergeList(*this, d.UnionMemberTypes, d.HasUnionMemberTypes, e.UnionMemberTypes, e.HasUnionMemberTypes);
  Index.MergedTypeExtensions.push_back(Node{NodeKindUnionTypeExtension, extension});
}

// The new union gets lists of its own built from the extension's refs, so later merges into the
// union do not lengthen the extension's lists.
void Document::ImportAndExtendUnionTypeDefinitionByUnionTypeExtension(int32_t extension) {
  const ast::UnionTypeDefinition e = UnionTypeExtensions[extension].UnionTypeDefinition;
  ImportUnionTypeDefinitionWithDirectives(Input.ByteSlice(e.Name), QUORB_AST_DESCRIPTION(e.Description),
                                          Refs.View(e.UnionMemberTypes.Refs), Refs.View(e.Directives.Refs));
  Index.MergedTypeExtensions.push_back(Node{NodeKindUnionTypeExtension, extension});
}

// ---- Input value definitions and input objects -------------------------------------------------

std::string_view Document::InputValueDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(InputValueDefinitions[ref].Name);
}
std::string_view Document::InputValueDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(InputValueDefinitions[ref].Description);
}

// An argument may be left out unless its type is non-null and it has no default. So Int gives
// true, Int! = 3 gives true and Int! gives false. Only the outermost type counts: [Int!] is a list
// at the top, and so optional. The definition's type ref must be a valid index into Types.
bool Document::InputValueDefinitionArgumentIsOptional(int32_t ref) const {
  const ast::InputValueDefinition& def = InputValueDefinitions[ref];
  if (Types[def.Type].TypeKind == TypeKindNonNull) return def.DefaultValue.IsDefined;
  return true;
}

bool Document::InputValueDefinitionHasDirective(int32_t ref, std::string_view directive_name) const {
  // With the flag cleared the list is not consulted at all, so code that adds directives to the
  // list must set the flag too.
  if (!InputValueDefinitions[ref].HasDirectives) return false;
  for (int32_t d : Refs.View(InputValueDefinitions[ref].Directives.Refs)) {
    if (DirectiveNameBytes(d) == directive_name) return true;
  }
  return false;
}

int32_t Document::AddInputValueDefinition(const ast::InputValueDefinition& def) {
  return AppendRecord(InputValueDefinitions, def);
}

// Serves both for arguments and for input object fields: the caller links the returned ref into
// the right list. The default value is stored as given, with its IsDefined mark, and it is not
// compared with the type. Directives are left unset.
int32_t Document::ImportInputValueDefinition(std::string_view name, std::string_view description, int32_t type_ref,
                                             const ast::DefaultValue& default_value) {
  ast::InputValueDefinition def;
  def.Description = ImportDescription(description);
  def.Name = Input.AppendInputString(name);
  def.Type = type_ref;
  def.DefaultValue = default_value;
  return AddInputValueDefinition(def);
}

std::string_view Document::InputObjectTypeDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(InputObjectTypeDefinitions[ref].Name);
}
std::string_view Document::InputObjectTypeDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(InputObjectTypeDefinitions[ref].Description);
}

// Returns a ref into InputValueDefinitions, or -1 on a miss, since 0 is a valid ref. Of several
// fields with the same name the first is returned.
int32_t Document::InputObjectTypeDefinitionInputValueDefinitionByName(int32_t ref,
                                                                      std::string_view field_name) const {
  for (int32_t f : Refs.View(InputObjectTypeDefinitions[ref].InputFieldsDefinition.Refs)) {
    if (InputValueDefinitionNameBytes(f) == field_name) return f;
  }
  return -1;
}

// The shared lookup behind the four typed readers below. An unknown type name, a name that belongs
// to another kind and an unknown field all give a default-made Value, so the reason for a miss is
// lost. A field that is found yields its stored value without a look at IsDefined.
ast::Value Document::InputObjectTypeDefinitionInputValueDefinitionDefaultValue(std::string_view type_name,
                                                                               std::string_view field_name) const {
  auto [node, found] = Index.FirstNodeByNameStr(type_name);
  if (!found || node.Kind != NodeKindInputObjectTypeDefinition) return ast::Value{};
  const int32_t field = InputObjectTypeDefinitionInputValueDefinitionByName(node.Ref, field_name);
  if (field == -1) return ast::Value{};
  return InputValueDefinitions[field].DefaultValue.Value;
}

// Gives the content only when the default is a string value. A miss, a default of another kind and
// an empty string default all come back as an empty view. An enum default counts as another kind.
std::string_view Document::InputObjectTypeDefinitionInputValueDefinitionDefaultValueString(
    std::string_view type_name, std::string_view field_name) const {
  const ast::Value v = InputObjectTypeDefinitionInputValueDefinitionDefaultValue(type_name, field_name);
  return v.Kind == ValueKindString ? StringValueContentBytes(v.Ref) : std::string_view();
}

// False stands both for a default of false and for having no boolean default. The kind is tested
// first because the ref of a value of another kind would not be a boolean.
bool Document::InputObjectTypeDefinitionInputValueDefinitionDefaultValueBool(std::string_view type_name,
                                                                             std::string_view field_name) const {
  const ast::Value v = InputObjectTypeDefinitionInputValueDefinitionDefaultValue(type_name, field_name);
  return v.Kind == ValueKindBoolean && BooleanValue(v.Ref);
}

// The fallback of -1 is also a possible default, so a caller that must know whether one exists
// should ask for the Value and check its kind.
int64_t Document::InputObjectTypeDefinitionInputValueDefinitionDefaultValueInt64(std::string_view type_name,
                                                                                 std::string_view field_name) const {
  const ast::Value v = InputObjectTypeDefinitionInputValueDefinitionDefaultValue(type_name, field_name);
  return v.Kind == ValueKindInteger ? IntValueAsInt(v.Ref) : -1;
}

// No conversion between number kinds takes place: a default held as an integer value, such as 2,
// gives -1.0 here and 2 from the Int64 reader above.
float Document::InputObjectTypeDefinitionInputValueDefinitionDefaultValueFloat32(std::string_view type_name,
                                                                                 std::string_view field_name) const {
  const ast::Value v = InputObjectTypeDefinitionInputValueDefinitionDefaultValue(type_name, field_name);
  return v.Kind == ValueKindFloat ? FloatValueAsFloat32(v.Ref) : -1.0f;
}

int32_t Document::AddInputObjectTypeDefinition(const ast::InputObjectTypeDefinition& def) {
  return AppendRecord(InputObjectTypeDefinitions, def);
}

int32_t Document::ImportInputObjectTypeDefinition(std::string_view name, std::string_view description,
                                                  std::span<const int32_t> field_refs) {
  return ImportInputObjectTypeDefinitionWithDirectives(name, description, field_refs, {});
}

// The fields are refs to input value definitions, not field definitions. Both are plain integers,
// so the compiler cannot catch a mix-up.
int32_t Document::ImportInputObjectTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                                std::span<const int32_t> field_refs,
                                                                std::span<const int32_t> directive_refs) {
  ast::InputObjectTypeDefinition def;
  def.Description = ImportDescription(description);
  def.Name = Input.AppendInputString(name);
  def.InputFieldsDefinition.Refs = Refs.NewList(field_refs);
  def.HasInputFieldsDefinition = !field_refs.empty();
  def.Directives.Refs = Refs.NewList(directive_refs);
  def.HasDirectives = !directive_refs.empty();
  const int32_t ref = AddInputObjectTypeDefinition(def);
  AddRootNode(Node{NodeKindInputObjectTypeDefinition, ref});
  return ref;
}

std::string_view Document::InputObjectTypeExtensionNameBytes(int32_t ref) const {
  return Input.ByteSlice(InputObjectTypeExtensions[ref].InputObjectTypeDefinition.Name);
}
std::string_view Document::InputObjectTypeExtensionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(InputObjectTypeExtensions[ref].InputObjectTypeDefinition.Description);
}
bool Document::InputObjectTypeExtensionHasInputFieldsDefinition(int32_t ref) const {
  return InputObjectTypeExtensions[ref].InputObjectTypeDefinition.HasInputFieldsDefinition;
}
bool Document::InputObjectTypeExtensionHasDirectives(int32_t ref) const {
  return InputObjectTypeExtensions[ref].InputObjectTypeDefinition.HasDirectives;
}

// Input objects have fields of their own kind and implement no interfaces, so the two lists are
// merged directly and not through MergeImplementingType.
void Document::ExtendInputObjectTypeDefinitionByInputObjectTypeExtension(int32_t definition, int32_t extension) {
  ast::InputObjectTypeDefinition& d = InputObjectTypeDefinitions[definition];
  const ast::InputObjectTypeDefinition& e = InputObjectTypeExtensions[extension].InputObjectTypeDefinition;
  MergeList(*this, d.Directives, d.HasDirectives, e.Directives, e.HasDirectives);
  MergeList(*this, d.InputFieldsDefinition, d.HasInputFieldsDefinition, e.InputFieldsDefinition,
            e.HasInputFieldsDefinition);
  Index.MergedTypeExtensions.push_back(Node{NodeKindInputObjectTypeExtension, extension});
}

// Passes on the name, description, input fields and directives, which are all that the import
// takes. The log entry follows the import, so it is written once the new definition exists.
void Document::ImportAndExtendInputObjectTypeDefinitionByInputObjectTypeExtension(int32_t extension) {
  const ast::InputObjectTypeDefinition e = InputObjectTypeExtensions[extension].InputObjectTypeDefinition;
  ImportInputObjectTypeDefinitionWithDirectives(Input.ByteSlice(e.Name), QUORB_AST_DESCRIPTION(e.Description),
                                                Refs.View(e.InputFieldsDefinition.Refs), Refs.View(e.Directives.Refs));
  Index.MergedTypeExtensions.push_back(Node{NodeKindInputObjectTypeExtension, extension});
}

// ---- Directive definitions ---------------------------------------------------------------

std::string_view Document::DirectiveDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(DirectiveDefinitions[ref].Name);
}
std::string_view Document::DirectiveDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(DirectiveDefinitions[ref].Description);
}

// A directive definition that has the name but lacks the argument does not end the search. If two
// definitions share a name and only the second declares the argument, the second one's argument is
// returned. The result is a ref into InputValueDefinitions, or -1.
int32_t Document::DirectiveArgumentInputValueDefinition(std::string_view directive_name,
                                                        std::string_view argument_name) const {
  for (size_t i = 0; i < DirectiveDefinitions.size(); ++i) {
    if (Input.ByteSlice(DirectiveDefinitions[i].Name) != directive_name) continue;
    for (int32_t arg : Refs.View(DirectiveDefinitions[i].ArgumentsDefinition.Refs)) {
      if (InputValueDefinitionNameBytes(arg) == argument_name) return arg;
    }
  }
  return -1;
}

namespace {

// The default value of that argument of the first directive definition that
// declares it; an empty value when there is none.
ast::Value DirectiveArgumentDefaultValue(const Document& doc, std::string_view directive_name,
                                         std::string_view argument_name) {
  const int32_t arg = doc.DirectiveArgumentInputValueDefinition(directive_name, argument_name);
  // The test for -1 has to come before the array access, because it is not a valid index.
  return arg == -1 ? ast::Value{} : doc.InputValueDefinitions[arg].DefaultValue.Value;
}

}  // namespace

// The four readers from here on answer for directive arguments as the input object readers above
// do for fields: the value must be of the asked kind, or a fixed fallback is returned. Here that
// fallback is the empty view.
std::string_view Document::DirectiveDefinitionArgumentDefaultValueString(std::string_view directive_name,
                                                                         std::string_view argument_name) const {
  const ast::Value v = DirectiveArgumentDefaultValue(*this, directive_name, argument_name);
  return v.Kind == ValueKindString ? StringValueContentBytes(v.Ref) : std::string_view();
}

// Without a boolean default the answer is false, the same as for an argument whose default is
// false.
bool Document::DirectiveDefinitionArgumentDefaultValueBool(std::string_view directive_name,
                                                           std::string_view argument_name) const {
  const ast::Value v = DirectiveArgumentDefaultValue(*this, directive_name, argument_name);
  return v.Kind == ValueKindBoolean && BooleanValue(v.Ref);
}

// Only integer values are converted; a missing directive, a missing argument and a default of
// another kind all give -1.
int64_t Document::DirectiveDefinitionArgumentDefaultValueInt64(std::string_view directive_name,
                                                               std::string_view argument_name) const {
  const ast::Value v = DirectiveArgumentDefaultValue(*this, directive_name, argument_name);
  return v.Kind == ValueKindInteger ? IntValueAsInt(v.Ref) : -1;
}

// As with input fields, an integer default is not widened to a float and gives the fallback of
// -1.0.
float Document::DirectiveDefinitionArgumentDefaultValueFloat32(std::string_view directive_name,
                                                               std::string_view argument_name) const {
  const ast::Value v = DirectiveArgumentDefaultValue(*this, directive_name, argument_name);
  return v.Kind == ValueKindFloat ? FloatValueAsFloat32(v.Ref) : -1.0f;
}

int32_t Document::AddDirectiveDefinition(const ast::DirectiveDefinition& def) {
  return AppendRecord(DirectiveDefinitions, def);
}

// Directive definitions take no directive list, unlike the type imports. Arguments are refs to
// stored input value definitions, and locations are given as text.
int32_t Document::ImportDirectiveDefinition(std::string_view name, std::string_view description,
                                            std::span<const int32_t> argument_refs,
                                            std::span<const std::string_view> locations) {
  ast::DirectiveDefinition def;
  // Each literal is recorded in the same DirectiveLocations value. The result of the call is
  // deliberately cast away, so this method tells its caller nothing about how a single literal
  // fared.
  for (std::string_view literal : locations) (void)def.DirectiveLocations.SetFromRaw(literal);
  def.Description = ImportDescription(description);
  def.Name = Input.AppendInputString(name);
  def.ArgumentsDefinition.Refs = Refs.NewList(argument_refs);
  def.HasArgumentsDefinitions = !argument_refs.empty();
  const int32_t ref = AddDirectiveDefinition(def);
  AddRootNode(Node{NodeKindDirectiveDefinition, ref});
  return ref;
}

// Lets callers that hold std::string locations use the import above. The views point into the
// caller's strings and are needed only during the call, so nothing is copied but the views.
int32_t Document::ImportDirectiveDefinition(std::string_view name, std::string_view description,
                                            std::span<const int32_t> argument_refs,
                                            std::span<const std::string> locations) {
  std::vector<std::string_view> views(locations.begin(), locations.end());
  // Spelling out the span type picks the string_view overload, so the call does not come back to
  // this one.
  return ImportDirectiveDefinition(name, description, argument_refs, std::span<const std::string_view>(views));
}

// ---- Schema definition and root operation types ----------------------------------------------

void Document::AddRootOperationTypeDefinitionRefs(ast::SchemaDefinition& schema, std::span<const int32_t> refs) {
  // Changes the schema object passed in. If that is a local copy that has not been added yet, the
  // document's own schema records do not see the new refs.
  Refs.AppendAll(schema.RootOperationTypeDefinitions.Refs, refs);
}

// Returns the schema among the root nodes that comes first, or -1 if there is none. A schema
// stored with AddSchemaDefinition alone has no root node and is not found, and schema extensions
// do not count.
int32_t Document::SchemaDefinitionRef() const {
  for (const Node& n : RootNodes) {
    if (n.Kind == NodeKindSchemaDefinition) return n.Ref;
  }
  return -1;
}

int32_t Document::AddSchemaDefinition(const ast::SchemaDefinition& schema) {
  return AppendRecord(SchemaDefinitions, schema);
}

// Puts the schema in front of the other roots, so SchemaDefinitionRef finds the newest one first.
// It inserts into RootNodes directly and not through AddRootNode. Each existing root moves up by
// one position, so a root node index taken earlier, such as one meant for
// CreateRootOperationTypeDefinition, must be taken again.
void Document::AddSchemaDefinitionRootNode(const ast::SchemaDefinition& schema) {
  const int32_t ref = AddSchemaDefinition(schema);
  RootNodes.insert(RootNodes.begin(), Node{NodeKindSchemaDefinition, ref});
}

// An empty name means the schema has no such operation. Besides building the schema, the call
// updates the operation type names in Index for the names that are given; those for empty names
// stay as they were.
void Document::ImportSchemaDefinition(std::string_view query, std::string_view mutation,
                                      std::string_view subscription) {
  const std::vector<int32_t> refs = ImportRootOperationTypeDefinitions(query, mutation, subscription);
  ast::SchemaDefinition schema;
  schema.RootOperationTypeDefinitions.Refs = Refs.NewList(refs);
  AddSchemaDefinitionRootNode(schema);
}

void Document::ReplaceRootOperationTypesOfSchemaDefinition(int32_t schema, std::string_view query,
                                                           std::string_view mutation, std::string_view subscription) {
  // The entries are appended rather than the array emptied: refs that other
  // schema definitions and extensions hold keep naming their entries.
  const std::vector<int32_t> refs = ImportRootOperationTypeDefinitions(query, mutation, subscription);
  // The schema gets a new list in place of its old one, so an operation whose name was passed
  // empty is dropped from the schema. For instance, ("Query", "", "") leaves it with the query
  // entry alone.
  SchemaDefinitions[schema].RootOperationTypeDefinitions.Refs = Refs.NewList(refs);
}

// Gives the text of the operation type, not the name of the object type that serves it; that name
// is in NamedType.
std::string Document::RootOperationTypeDefinitionNameString(int32_t ref) const {
  return String(RootOperationTypeDefinitions[ref].OperationType);
}

namespace {

// Lets the first and last tests below work for schema definitions and extensions alike. Any other
// kind of ancestor gives an empty list, for which both tests answer false.
std::span<const int32_t> RootOperationTypeList(const Document& doc, Node ancestor) {
  if (ancestor.Kind == NodeKindSchemaDefinition) {
    return doc.Refs.View(doc.SchemaDefinitions[ancestor.Ref].RootOperationTypeDefinitions.Refs);
  }
  if (ancestor.Kind == NodeKindSchemaExtension) {
    return doc.Refs.View(doc.SchemaExtensions[ancestor.Ref].SchemaDefinition.RootOperationTypeDefinitions.Refs);
  }
  return {};
}

}  // namespace

bool Document::RootOperationTypeDefinitionIsFirstInSchemaDefinition(int32_t ref, Node ancestor) const {
  return IsFirstOf(RootOperationTypeList(*this, ancestor), ref);
}
bool Document::RootOperationTypeDefinitionIsLastInSchemaDefinition(int32_t ref, Node ancestor) const {
  return IsLastOf(RootOperationTypeList(*this, ancestor), ref);
}

// Links an operation to an object type that is already a root node. The index is a position in
// RootNodes and must name an object type definition; neither the range nor the kind is checked.
// Index receives the default name for the operation, whatever the object type is called, so this
// suits types that carry the default name.
int32_t Document::CreateRootOperationTypeDefinition(OperationType operation_type, size_t root_node_index) {
  switch (operation_type) {
    case OperationTypeQuery:
      Index.QueryTypeName = DefaultQueryTypeName;
      break;
    case OperationTypeMutation:
      Index.MutationTypeName = DefaultMutationTypeName;
      break;
    case OperationTypeSubscription:
      Index.SubscriptionTypeName = DefaultSubscriptionTypeName;
      break;
    default:
      return 0;
  }
  ast::RootOperationTypeDefinition def;
  def.OperationType = operation_type;
  def.NamedType.TypeKind = TypeKindNamed;
  // Reuses the object type's name slice, so no text is added to Input. The import variant below
  // appends the name instead, because it has no record to borrow from.
  def.NamedType.Name = ObjectTypeDefinitions[RootNodes[root_node_index].Ref].Name;
  // A named type wraps no other type, and -1 marks that, since 0 would name the first entry in
  // Types.
  def.NamedType.OfType = -1;
  return AddRootOperationTypeDefinition(def);
}

int32_t Document::AddRootOperationTypeDefinition(const ast::RootOperationTypeDefinition& def) {
  return AppendRecord(RootOperationTypeDefinitions, def);
}

// Records the name twice: in Index, where FieldDefinitionResolverTypeName reads it, and in Input
// for the new entry. It does not check that an object type of that name exists. An unknown
// operation type returns -1 before anything has been added.
int32_t Document::ImportRootOperationTypeDefinition(std::string_view name, OperationType operation_type) {
  switch (operation_type) {
    case OperationTypeQuery:
      Index.QueryTypeName.assign(name);
      break;
    case OperationTypeMutation:
      Index.MutationTypeName.assign(name);
      break;
    case OperationTypeSubscription:
      Index.SubscriptionTypeName.assign(name);
      break;
    default:
      return -1;
  }
  ast::RootOperationTypeDefinition def;
  def.OperationType = operation_type;
  def.NamedType.TypeKind = TypeKindNamed;
  def.NamedType.Name = Input.AppendInputString(name);
  def.NamedType.OfType = -1;
  return AddRootOperationTypeDefinition(def);
}

// The refs come back in the fixed order query, mutation, subscription, with empty names left out.
// So ("Q", "", "S") gives two refs, the second for the subscription, and a caller cannot tell the
// operation from the position alone.
std::vector<int32_t> Document::ImportRootOperationTypeDefinitions(std::string_view query, std::string_view mutation,
                                                                  std::string_view subscription) {
  std::vector<int32_t> refs;
  if (!query.empty()) refs.push_back(ImportRootOperationTypeDefinition(query, OperationTypeQuery));
  if (!mutation.empty()) refs.push_back(ImportRootOperationTypeDefinition(mutation, OperationTypeMutation));
  if (!subscription.empty()) refs.push_back(ImportRootOperationTypeDefinition(subscription, OperationTypeSubscription));
  return refs;
}

// Points an operation at another object type. Both the type and an entry for the operation must
// exist already; otherwise the result is {-1, false} and nothing has been changed, since all
// checks come before the first edit. On success the new ref is returned and Index holds the new
// name.
std::pair<int32_t, bool> Document::ReplaceRootOperationTypeDefinition(std::string_view name,
                                                                      OperationType operation_type) {
  auto [node, found] = Index.FirstNodeByNameStr(name);
  if (!found || node.Kind != NodeKindObjectTypeDefinition) return {-1, false};
  int32_t old = -1;
  // Takes the first entry for the operation. Entries retired by earlier calls no longer match,
  // because their operation type was set to unknown.
  for (size_t i = 0; i < RootOperationTypeDefinitions.size(); ++i) {
    if (RootOperationTypeDefinitions[i].OperationType == operation_type) {
      old = static_cast<int32_t>(i);
      break;
    }
  }
  if (old == -1) return {-1, false};
  // This must follow the search: the new entry has the same operation type, so with no earlier
  // entry the search would find the new one and treat it as the old.
  const int32_t fresh = ImportRootOperationTypeDefinition(name, operation_type);
  // The old entry is retired in place (so every other ref keeps its
  // meaning), and the lists that named it name the new entry.
  RootOperationTypeDefinitions[old].OperationType = OperationTypeUnknown;
  // Swaps the ref inside each list without moving it, so the order of operations is kept. With old
  // 1 and fresh 4, the list [0, 1, 2] becomes [0, 4, 2]. Lists that do not hold the old ref are
  // unchanged.
  auto relink = [&](RefList& list) {
    for (int32_t& r : Refs.MutableView(list)) {
      if (r == old) r = fresh;
    }
  };
  // Definitions and extensions are both covered, as either may name the old entry; one left out
  // would keep pointing at an entry of unknown operation type.
  for (ast::SchemaDefinition& s : SchemaDefinitions) relink(s.RootOperationTypeDefinitions.Refs);
  for (ast::SchemaExtension& s : SchemaExtensions) relink(s.SchemaDefinition.RootOperationTypeDefinitions.Refs);
  return {fresh, true};
}

// ---- Scalars --------------------------------------------------------------------------------

std::string_view Document::ScalarTypeDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(ScalarTypeDefinitions[ref].Name);
}
std::string_view Document::ScalarTypeDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(ScalarTypeDefinitions[ref].Description);
}

// Stores the record alone; the import below adds the root node as well.
int32_t Document::AddScalarTypeDefinition(const ast::ScalarTypeDefinition& def) {
  return AppendRecord(ScalarTypeDefinitions, def);
}

int32_t Document::ImportScalarTypeDefinition(std::string_view name, std::string_view description) {
  return ImportScalarTypeDefinitionWithDirectives(name, description, {});
}

// Directives are the only list a scalar has, so this is the shortest of the type imports, but the
// order of record first and root node second holds here too.
int32_t Document::ImportScalarTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                           std::span<const int32_t> directive_refs) {
  ast::ScalarTypeDefinition def;
  def.Description = ImportDescription(description);
  def.Name = Input.AppendInputString(name);
  def.Directives.Refs = Refs.NewList(directive_refs);
  def.HasDirectives = !directive_refs.empty();
  const int32_t ref = AddScalarTypeDefinition(def);
  AddRootNode(Node{NodeKindScalarTypeDefinition, ref});
  return ref;
}

std::string_view Document::ScalarTypeExtensionNameBytes(int32_t ref) const {
  return Input.ByteSlice(ScalarTypeExtensions[ref].ScalarTypeDefinition.Name);
}
std::string_view Document::ScalarTypeExtensionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(ScalarTypeExtensions[ref].ScalarTypeDefinition.Description);
}
bool Document::ScalarTypeExtensionHasDirectives(int32_t ref) const {
  return ScalarTypeExtensions[ref].ScalarTypeDefinition.HasDirectives;
}

// Directives are all that can be merged into a scalar. The extension is logged as merged even when
// it carries none.
void Document::ExtendScalarTypeDefinitionByScalarTypeExtension(int32_t definition, int32_t extension) {
  ast::ScalarTypeDefinition& d = ScalarTypeDefinitions[definition];
  const ast::ScalarTypeDefinition& e = ScalarTypeExtensions[extension].ScalarTypeDefinition;
  MergeList(*this, d.Directives, d.HasDirectives, e.Directives, e.HasDirectives);
  Index.MergedTypeExtensions.push_back(Node{NodeKindScalarTypeExtension, extension});
}

// For an extension that is to stand as a scalar by itself; the description, if defined, comes
// along with the directives.
void Document::ImportAndExtendScalarTypeDefinitionByScalarTypeExtension(int32_t extension) {
  const ast::ScalarTypeDefinition e = ScalarTypeExtensions[extension].ScalarTypeDefinition;
  ImportScalarTypeDefinitionWithDirectives(Input.ByteSlice(e.Name), QUORB_AST_DESCRIPTION(e.Description),
                                           Refs.View(e.Directives.Refs));
  Index.MergedTypeExtensions.push_back(Node{NodeKindScalarTypeExtension, extension});
}

// ---- Enums ------------------------------------------------------------------------------

std::string_view Document::EnumTypeDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(EnumTypeDefinitions[ref].Name);
}
std::string_view Document::EnumTypeDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(EnumTypeDefinitions[ref].Description);
}

// Compares names exactly, including case. Values from an extension are seen only after it has been
// merged into this enum.
bool Document::EnumTypeDefinitionContainsEnumValue(int32_t ref, std::string_view value_name) const {
  for (int32_t v : Refs.View(EnumTypeDefinitions[ref].EnumValuesDefinition.Refs)) {
    if (EnumValueDefinitionNameBytes(v) == value_name) return true;
  }
  return false;
}

int32_t Document::AddEnumTypeDefinition(const ast::EnumTypeDefinition& def) {
  return AppendRecord(EnumTypeDefinitions, def);
}

// An enum without directives. The value refs should come from ImportEnumValueDefinition or
// AddEnumValueDefinition.
int32_t Document::ImportEnumTypeDefinition(std::string_view name, std::string_view description,
                                           std::span<const int32_t> value_refs) {
  return ImportEnumTypeDefinitionWithDirectives(name, description, value_refs, {});
}

// The values must be stored before the enum, since their refs are needed here. Their order in the
// span becomes their order in the enum, which the first and last tests below depend on.
int32_t Document::ImportEnumTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                         std::span<const int32_t> value_refs,
                                                         std::span<const int32_t> directive_refs) {
  ast::EnumTypeDefinition def;
  def.Description = ImportDescription(description);
  def.Name = Input.AppendInputString(name);
  def.EnumValuesDefinition.Refs = Refs.NewList(value_refs);
  def.HasEnumValuesDefinition = !value_refs.empty();
  def.Directives.Refs = Refs.NewList(directive_refs);
  def.HasDirectives = !directive_refs.empty();
  const int32_t ref = AddEnumTypeDefinition(def);
  AddRootNode(Node{NodeKindEnumTypeDefinition, ref});
  return ref;
}

std::string_view Document::EnumTypeExtensionNameBytes(int32_t ref) const {
  return Input.ByteSlice(EnumTypeExtensions[ref].EnumTypeDefinition.Name);
}
std::string_view Document::EnumTypeExtensionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(EnumTypeExtensions[ref].EnumTypeDefinition.Description);
}
bool Document::EnumTypeExtensionHasEnumValueDefinition(int32_t ref) const {
  return EnumTypeExtensions[ref].EnumTypeDefinition.HasEnumValuesDefinition;
}
bool Document::EnumTypeExtensionHasDirectives(int32_t ref) const {
  return EnumTypeExtensions[ref].EnumTypeDefinition.HasDirectives;
}

// Extension values go after the definition's own, so the last value of a merged enum is the last
// one of the extension. A value name present on both sides is kept twice.
void Document::ExtendEnumTypeDefinitionByEnumTypeExtension(int32_t definition, int32_t extension) {
  ast::EnumTypeDefinition& d = EnumTypeDefinitions[definition];
  const ast::EnumTypeDefinition& e = EnumTypeExtensions[extension].EnumTypeDefinition;
  MergeList(*this, d.Directives, d.HasDirectives, e.Directives, e.HasDirectives);
  MergeList(*this, d.EnumValuesDefinition, d.HasEnumValuesDefinition, e.EnumValuesDefinition,
            e.HasEnumValuesDefinition);
  Index.MergedTypeExtensions.push_back(Node{NodeKindEnumTypeExtension, extension});
}

// The value records are shared with the extension, while the new enum has its own list of refs to
// them.
void Document::ImportAndExtendEnumTypeDefinitionByEnumTypeExtension(int32_t extension) {
  const ast::EnumTypeDefinition e = EnumTypeExtensions[extension].EnumTypeDefinition;
  ImportEnumTypeDefinitionWithDirectives(Input.ByteSlice(e.Name), QUORB_AST_DESCRIPTION(e.Description),
                                         Refs.View(e.EnumValuesDefinition.Refs), Refs.View(e.Directives.Refs));
  Index.MergedTypeExtensions.push_back(Node{NodeKindEnumTypeExtension, extension});
}

// The name of an enum value is kept in the field EnumValue; this record has no field called Name
// in use here.
std::string_view Document::EnumValueDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(EnumValueDefinitions[ref].EnumValue);
}
std::string_view Document::EnumValueDefinitionDescriptionBytes(int32_t ref) const {
  return QUORB_AST_DESCRIPTION(EnumValueDefinitions[ref].Description);
}
std::span<const int32_t> Document::EnumValueDefinitionDirectives(int32_t ref) const {
  return Refs.View(EnumValueDefinitions[ref].Directives.Refs);
}

// Same contract as FieldDefinitionDirectiveByName: the first match, or {0, false}, where the 0
// must not be taken for a ref.
std::pair<int32_t, bool> Document::EnumValueDefinitionDirectiveByName(int32_t ref, std::string_view name) const {
  for (int32_t d : EnumValueDefinitionDirectives(ref)) {
    if (DirectiveNameBytes(d) == name) return {d, true};
  }
  return {0, false};
}

namespace {

// Covers enum definitions and their extensions. A node of another kind has no enum values, so the
// empty span makes the first and last tests false without an error.
std::span<const int32_t> EnumValueList(const Document& doc, Node ancestor) {
  if (ancestor.Kind == NodeKindEnumTypeDefinition) {
    return doc.Refs.View(doc.EnumTypeDefinitions[ancestor.Ref].EnumValuesDefinition.Refs);
  }
  if (ancestor.Kind == NodeKindEnumTypeExtension) {
    return doc.Refs.View(doc.EnumTypeExtensions[ancestor.Ref].EnumTypeDefinition.EnumValuesDefinition.Refs);
  }
  return {};
}

}  // namespace

bool Document::EnumValueDefinitionIsFirst(int32_t ref, Node ancestor) const {
  return IsFirstOf(EnumValueList(*this, ancestor), ref);
}
// After an extension has been merged, a value can be last in the extension and in the definition,
// but a value that was last in the definition before may no longer be.
bool Document::EnumValueDefinitionIsLast(int32_t ref, Node ancestor) const {
  return IsLastOf(EnumValueList(*this, ancestor), ref);
}

int32_t Document::AddEnumValueDefinition(const ast::EnumValueDefinition& def) {
  return AppendRecord(EnumValueDefinitions, def);
}

// Creates a value that no enum lists yet and that is no root node. The returned ref has to be
// passed to an enum import, or appended to an enum's list, to take effect.
int32_t Document::ImportEnumValueDefinition(std::string_view name, std::string_view description,
                                            std::span<const int32_t> directive_refs) {
  ast::EnumValueDefinition def;
  def.Description = ImportDescription(description);
  def.EnumValue = Input.AppendInputString(name);
  def.Directives.Refs = Refs.NewList(directive_refs);
  def.HasDirectives = !directive_refs.empty();
  return AddEnumValueDefinition(def);
}

#undef QUORB_AST_DESCRIPTION

}  // namespace quorb::pkg::ast
