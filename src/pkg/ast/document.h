// The in-memory form of one GraphQL document.
//
// Design. A `Document` is an arena: every node is a plain record (records.h)
// in the array of its kind, records refer to each other by refs (int32_t
// indexes into those arrays, -1 for none), child lists are `RefList` handles
// into the document's ref pool (`Refs`), and every name, literal and
// description is a byte range into one input buffer (`Input`). Nothing in a
// document points outside it, and no record holds a pointer: arrays may grow
// at any time, so code holds refs, never references into an array across an
// operation that may append. Records are only ever appended; `Reset` empties
// every array, the pool, the input and the name index while keeping their
// storage, so a reused document allocates nothing once it has grown to its
// working size. docs/document-model.md walks through an example.
//
// Memory. A new document reserves nothing: every array takes storage when
// its kind first appears and grows with what the document holds, the
// pool's blocks take storage when first handed out, and the name index
// starts small. The arrays are `RecordArray`s (record_array.h): once an
// array is large it grows without copying its records and without holding
// its old block beside the new one, so a large text's parse holds its
// records once. A query document thus costs memory in proportion to the
// query (a small query's about 2 KiB), which matters because each request
// keeps its document until its record is post-processed. Pools of
// documents keep only `Reusable` ones, so that one huge text does not pin
// its storage for good.
//
// Conventions. A ref passed to an accessor must be one that the document
// handed out for that kind; anything else is a programming error of the
// caller. Lookups report absence by -1, false, an empty result or
// `InvalidNode`, never by an error. Names compare byte for byte.
// Accessors ending in Bytes or UnsafeString, and those documented as views,
// return std::string_view into the input (valid until the next reset of the
// input; appends do not end them, see input.h); accessors documented as
// copies return std::string. Views of child lists (`Refs.View`) stay valid
// until `Reset` and keep showing what they showed.
//
// Thread safety. A document that is being built or edited belongs to one
// thread at a time. No reading operation changes a document, its index or
// its input, so a complete document (the schema's) may be read by any number
// of threads at once. Nothing locks.
#ifndef QUORB_PKG_AST_DOCUMENT_H_
#define QUORB_PKG_AST_DOCUMENT_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/index.h"
#include "pkg/ast/input.h"
#include "pkg/ast/kinds.h"
#include "pkg/ast/node.h"
#include "pkg/ast/path.h"
#include "pkg/ast/record_array.h"
#include "pkg/ast/records.h"
#include "pkg/ast/refs.h"
#include "pkg/ast/transformable.h"
#include "pkg/ast/writer.h"

namespace quorb::pkg::ast {

class Document final : public Transformable {
 public:
  // An empty document without reserved room (see Memory above), the
  // Boolean table false then true, 48 zero pool blocks (stored when first
  // handed out), RefIndex -1, an empty name index and an empty input. Same
  // as NewDocument().
  Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // Out of line, so that the members' containers are destroyed and moved
  // by code made once rather than in every unit that holds a document.
  ~Document() override;
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // ---- Fields -------------------------------------------------------------

  ast::Input Input;
  RecordArray<Node> RootNodes;
  RecordArray<ast::SchemaDefinition> SchemaDefinitions;
  RecordArray<ast::SchemaExtension> SchemaExtensions;
  RecordArray<ast::RootOperationTypeDefinition> RootOperationTypeDefinitions;
  RecordArray<ast::Directive> Directives;
  RecordArray<ast::ArgumentList> DirectiveArguments;  // by Directive::Arguments
  RecordArray<ast::Argument> Arguments;
  RecordArray<ast::ObjectTypeDefinition> ObjectTypeDefinitions;
  RecordArray<ast::ObjectTypeExtension> ObjectTypeExtensions;
  RecordArray<ast::FieldDefinition> FieldDefinitions;
  RecordArray<ast::Type> Types;
  RecordArray<ast::TypeMarks> TypeMarks;  // by Type::Marks
  RecordArray<ast::InputValueDefinition> InputValueDefinitions;
  RecordArray<ast::InputObjectTypeDefinition> InputObjectTypeDefinitions;
  RecordArray<ast::InputObjectTypeExtension> InputObjectTypeExtensions;
  RecordArray<ast::ScalarTypeDefinition> ScalarTypeDefinitions;
  RecordArray<ast::ScalarTypeExtension> ScalarTypeExtensions;
  RecordArray<ast::InterfaceTypeDefinition> InterfaceTypeDefinitions;
  RecordArray<ast::InterfaceTypeExtension> InterfaceTypeExtensions;
  RecordArray<ast::UnionTypeDefinition> UnionTypeDefinitions;
  RecordArray<ast::UnionTypeExtension> UnionTypeExtensions;
  RecordArray<ast::EnumTypeDefinition> EnumTypeDefinitions;
  RecordArray<ast::EnumTypeExtension> EnumTypeExtensions;
  RecordArray<ast::EnumValueDefinition> EnumValueDefinitions;
  RecordArray<ast::DirectiveDefinition> DirectiveDefinitions;
  RecordArray<ast::Value> Values;
  RecordArray<ast::ListValue> ListValues;
  RecordArray<ast::VariableValue> VariableValues;
  RecordArray<ast::StringValue> StringValues;
  RecordArray<ast::IntValue> IntValues;
  RecordArray<ast::FloatValue> FloatValues;
  RecordArray<ast::EnumValue> EnumValues;
  RecordArray<ast::ObjectField> ObjectFields;
  RecordArray<ast::ObjectValue> ObjectValues;
  RecordArray<ast::Selection> Selections;
  RecordArray<ast::SelectionSet> SelectionSets;
  RecordArray<ast::Field> Fields;
  RecordArray<ast::FieldLists> FieldLists;  // by Field::Lists
  RecordArray<ast::InlineFragment> InlineFragments;
  RecordArray<ast::FragmentSpread> FragmentSpreads;
  RecordArray<ast::OperationDefinition> OperationDefinitions;
  RecordArray<ast::VariableDefinition> VariableDefinitions;
  RecordArray<ast::DirectiveList> VariableDefinitionDirectives;  // by VariableDefinition::Directives
  RecordArray<ast::FragmentDefinition> FragmentDefinitions;
  // What fields resolved to against one state of a schema document, by
  // field ref (`ResolvedAgainst` names that state, 0 for none): recorded by
  // the walks that resolve fields while the document is theirs alone, read
  // by later walks against the same state, each entry checked against the
  // field's name and the type it is selected on (astvisitor's
  // DefinitionFields).
  RecordArray<ast::ResolvedField> ResolvedFields;
  uint64_t ResolvedAgainst = 0;
  // A Boolean value's ref: 0 is false, 1 is true. Never changed.
  std::array<bool, 2> BooleanValues{false, true};
  // The pool of child lists; blocks of 8 refs.
  RefPool Refs;
  // The last block handed out; -1 when none has been.
  int32_t RefIndex = -1;
  ast::Index Index;
  // A number no other document state of the process has had: given at
  // construction and again by every Reset, so that what is computed once
  // per document (a walker's index of a schema's fields) can tell a reset or
  // replaced document from the one it saw at the same address.
  uint64_t Generation = 0;

  // ---- Document and root nodes --------------------------------------------

  // Empties every array and RootNodes, sets RefIndex to -1, resets the name
  // index and the input, keeping all storage, and takes a new Generation.
  void Reset();

  // Makes this document an independent copy of `source`: every array,
  // RootNodes, the ref pool (lists at the same handles), RefIndex, the name
  // index and the input, so that every ref and range of `source` means the
  // same here, lists shared by several records stay shared, and an edit of
  // either document leaves the other unchanged. It takes a new Generation.
  // Like Reset it ends every view of this document, and it keeps this
  // document's storage where it is large enough: copying a like document
  // into one that held such a copy before allocates nothing.
  void CopyFrom(const Document& source);

  // The heap bytes the document keeps: the room of every array, the pool's
  // chunks, the input's buffers and the name index; what `Reset` keeps.
  size_t RetainedBytes() const;
  // Documents keeping more than this are not worth keeping idle in a pool:
  // 32 MiB, what a valid text of a megabyte or two keeps. A document that
  // comes back keeps the room of every array, so the next large text is
  // parsed into pages already written, without copies as its arrays grow
  // (a text of a megabyte parsed into a new document writes its records
  // about twice, and mostly into pages the process has never touched).
  // The memory kept idle is bounded by the pool (pkg/pool's ObjectPool
  // keeps at most 32 MiB of idle objects, so one such document at most,
  // and frees them once a backlog is over), not by this figure; what this
  // bound keeps out are the documents of hostile texts, which hold tens of
  // megabytes and would otherwise push every other document out.
  static constexpr size_t kMaxReusableBytes = size_t{32} << 20;
  // Whether a pool should keep the document idle for reuse: it keeps at
  // most kMaxReusableBytes. Pools (pkg/pool's ObjectPool) drop the others.
  bool Reusable() const { return ReusableAt(RetainedBytes()); }
  // The same answer for a document that keeps `retained_bytes`.
  static bool ReusableAt(size_t retained_bytes) { return retained_bytes <= kMaxReusableBytes; }

  // Moves RefIndex on by one, adding a zero block when the pool has none at
  // that index (and giving the block its storage when it has none yet);
  // returns RefIndex.
  int32_t NextRefIndex() {
    ++RefIndex;
    const size_t block = static_cast<size_t>(RefIndex);
    if (block >= Refs.StoredBlocks()) Refs.StoreBlocks(block + 1);
    return RefIndex;
  }
  // The empty list with room for 8 refs in the next block.
  RefList NewEmptyRefs() { return Refs.BlockList(static_cast<size_t>(NextRefIndex())); }

  // The copy of a range inside this document: the empty range for a range
  // whose start equals its end, else the range of the bytes appended again.
  ByteSliceReference copyByteSliceReference(ByteSliceReference ref);

  // Appends the node to RootNodes and files it in the name index under its
  // node name (NodeNameUnsafeString).
  void AddRootNode(Node node);
  void ImportRootNode(int32_t ref, NodeKind kind) { AddRootNode(Node{kind, ref}); }
  // Overwrites the root entry at `position`; the name index is not touched.
  void UpdateRootNode(size_t position, int32_t ref, NodeKind kind);
  // Remove the first root entry equal to the node, keeping the order of the
  // others; nothing when there is none. The name index is not touched.
  void DeleteRootNode(Node node) override;
  void RemoveRootNode(Node node) { DeleteRootNode(node); }
  void DeleteRootNodes(std::span<const Node> nodes);
  // RemoveRootNode of each node in Index.MergedTypeExtensions, in order.
  void RemoveMergedTypeExtensions();
  std::pair<Node, bool> NodeByName(std::string_view name) const { return Index.FirstNodeByNameBytes(name); }
  std::pair<Node, bool> NodeByNameStr(std::string_view name) const { return Index.FirstNodeByNameStr(name); }
  // Whether the last root entry that is not a removed entry (kind
  // NodeKindUnknown) equals the node.
  bool NodeIsLastRootNode(Node node) const;
  // Whether the first node filed under the type name is an object type
  // definition that lists the interface.
  bool TypeDefinitionContainsImplementsInterface(std::string_view type_name, std::string_view interface_name) const;

  // ---- Node names and type relations (used by the core) --------------------

  // The node's name: the type name of a type definition, the extended
  // type's name of an extension, the name of a directive definition, field
  // or directive; empty for every other kind.
  std::string_view NodeNameBytes(Node node) const;
  std::string_view NodeNameUnsafeString(Node node) const { return NodeNameBytes(node); }
  std::string NodeNameString(Node node) const { return std::string(NodeNameBytes(node)); }
  // The field definition refs of kinds 25 to 29 (inside an extension's
  // definition part); empty for other kinds.
  std::span<const int32_t> NodeFieldDefinitions(Node node) const;
  // Structural: the node has a field of every field name of the interface.
  bool NodeImplementsInterface(Node node, Node interface_node) const;
  // Whether the node's name names a member type of the union definition
  // whose ref the union node carries.
  bool NodeIsUnionMember(Node node, Node union_node) const;

  std::string_view FieldDefinitionNameBytes(int32_t ref) const { return Input.ByteSlice(FieldDefinitions[ref].Name); }
  std::string_view FieldDefinitionNameString(int32_t ref) const { return FieldDefinitionNameBytes(ref); }
  std::string_view ObjectTypeDefinitionNameBytes(int32_t ref) const {
    return Input.ByteSlice(ObjectTypeDefinitions[ref].Name);
  }
  std::string_view ObjectTypeDefinitionNameString(int32_t ref) const { return ObjectTypeDefinitionNameBytes(ref); }
  // Whether the type's own implements list names the interface (wrappers
  // resolved to their named type).
  bool ObjectTypeDefinitionImplementsInterface(int32_t ref, std::string_view interface_name) const;

  // ---- Values ---------------------------------------------------------------

  int32_t AddValue(const ast::Value& value);
  const ast::Value& Value(int32_t ref) const { return Values[ref]; }
  // A deep copy of the value inside this document, with a zero position.
  int32_t CopyValue(int32_t ref);
  // A copy of the content record of that kind; the Boolean ref itself; -1 for
  // null and every other kind.
  int32_t copyValueRef(ValueKind kind, int32_t ref);
  // The raw content of a string (escapes as written), integer or float
  // (without the sign) or enum value. Any other kind is a programming error
  // of the caller and throws std::invalid_argument with the text
  // "ValueContentBytes not implemented for ValueKind: <kind>".
  std::string_view ValueContentBytes(const ast::Value& value) const;
  std::string_view ValueContentString(const ast::Value& value) const { return ValueContentBytes(value); }
  // Whether the value is a variable or a list or object holding one at any
  // depth. Most values are a variable or a scalar: those are told here,
  // only lists and objects are walked.
  bool ValueContainsVariable(const ast::Value& value) const {
    if (value.Kind == ValueKindVariable) return true;
    if (value.Kind != ValueKindList && value.Kind != ValueKindObject) return false;
    return CompositeContainsVariable(value);
  }
  // Structural and textual equality; order-sensitive for lists and objects.
  bool ValuesAreEqual(const ast::Value& left, const ast::Value& right) const;
  // The value as compact JSON: a block string gives its value (common
  // indentation and blank end lines removed, \""" read as """; see
  // Input::BlockStringValueOf). A variable or a value of an unknown kind,
  // also inside a list or object, gives the error
  // "ValueToJSON: not implemented for kind: <kind>".
  Expected<std::string> ValueToJSON(const ast::Value& value) const;
  // Writes the value in GraphQL syntax; returns the writer's first error.
  Error PrintValue(const ast::Value& value, Writer& out) const;
  // PrintValue appended to `buf` (a new buffer with room for 24 bytes when
  // none is given); returns the buffer.
  Expected<std::string> PrintValueBytes(const ast::Value& value, std::string buf = std::string()) const;

  // ---- Scalar values ---------------------------------------------------------

  const ast::StringValue& StringValue(int32_t ref) const { return StringValues[ref]; }
  std::string_view StringValueContentBytes(int32_t ref) const { return Input.ByteSlice(StringValues[ref].Content); }
  std::string_view StringValueContentString(int32_t ref) const { return StringValueContentBytes(ref); }
  bool StringValueIsBlockString(int32_t ref) const { return StringValues[ref].BlockString; }
  int32_t AddStringValue(const ast::StringValue& value);
  int32_t ImportStringValue(std::string_view content, bool is_block_string);
  int32_t CopyStringValue(int32_t ref);
  bool StringValuesAreEquals(int32_t left, int32_t right) const;

  const ast::IntValue& IntValue(int32_t ref) const { return IntValues[ref]; }
  std::string_view IntValueRaw(int32_t ref) const { return Input.ByteSlice(IntValues[ref].Raw()); }
  bool IntValueIsNegative(int32_t ref) const { return IntValues[ref].Negative(); }
  // The number; a magnitude past the 64-bit (32-bit) range gives the largest
  // number of the range, negated when negative; text that is not a decimal
  // number gives 0.
  int64_t IntValueAsInt(int32_t ref) const;
  int32_t IntValueAsInt32(int32_t ref) const;
  // Whether the digits, judged without the sign, fit the signed 32-bit range.
  bool IntValueValidInt32(int32_t ref) const;
  int32_t AddIntValue(const ast::IntValue& value);
  int32_t ImportIntValue(std::string_view raw, bool is_negative);
  int32_t CopyIntValue(int32_t ref);
  bool IntValuesAreEquals(int32_t left, int32_t right) const;

  std::string_view FloatValueRaw(int32_t ref) const { return Input.ByteSlice(FloatValues[ref].Raw()); }
  bool FloatValueIsNegative(int32_t ref) const { return FloatValues[ref].Negative(); }
  // The number rounded to 32 bits; its sign bit flipped when negative. Text
  // that is not a number gives 0, a magnitude past the range infinity.
  float FloatValueAsFloat32(int32_t ref) const;
  int32_t AddFloatValue(const ast::FloatValue& value);
  int32_t ImportFloatValue(std::string_view raw, bool is_negative);
  int32_t CopyFloatValue(int32_t ref);
  bool FloatValuesAreEqual(int32_t left, int32_t right) const;

  ByteSliceReference EnumValueName(int32_t ref) const { return EnumValues[ref].Name; }
  std::string_view EnumValueNameBytes(int32_t ref) const { return Input.ByteSlice(EnumValues[ref].Name); }
  std::string_view EnumValueNameString(int32_t ref) const { return EnumValueNameBytes(ref); }
  int32_t AddEnumValue(const ast::EnumValue& value);
  int32_t ImportEnumValue(std::string_view name);
  int32_t CopyEnumValue(int32_t ref);
  bool EnumValuesAreEqual(int32_t left, int32_t right) const;

  std::string_view VariableValueNameBytes(int32_t ref) const { return Input.ByteSlice(VariableValues[ref].Name); }
  std::string_view VariableValueNameString(int32_t ref) const { return VariableValueNameBytes(ref); }
  int32_t AddVariableValue(const ast::VariableValue& value);
  int32_t ImportVariableValue(std::string_view name);
  int32_t CopyVariableValue(int32_t ref);
  bool VariableValuesAreEqual(int32_t left, int32_t right) const;
  // Appends the variable name, a variable value, the argument name and an
  // argument whose value is that variable (attached to nothing); returns
  // (variable value ref, argument ref).
  std::pair<int32_t, int32_t> AddVariableValueArgument(std::string_view argument_name,
                                                       std::string_view variable_name);

  bool BooleanValue(int32_t ref) const { return BooleanValues[static_cast<size_t>(ref)]; }
  bool BooleanValuesAreEqual(int32_t left, int32_t right) const { return BooleanValue(left) == BooleanValue(right); }

  // ---- List values, object values and object fields --------------------------

  int32_t AddListValue(const ast::ListValue& value);
  // A list value holding a copy of the value refs, zero positions.
  int32_t ImportListValue(std::span<const int32_t> value_refs);
  int32_t CopyListValue(int32_t ref);
  bool ListValuesAreEqual(int32_t left, int32_t right) const;

  int32_t AddObjectValue(const ast::ObjectValue& value);
  int32_t ImportObjectValue(std::span<const int32_t> field_refs);
  int32_t CopyObjectValue(int32_t ref);
  bool ObjectValuesAreEqual(int32_t left, int32_t right) const;

  const ast::ObjectField& ObjectField(int32_t ref) const { return ObjectFields[ref]; }
  std::string_view ObjectFieldNameBytes(int32_t ref) const { return Input.ByteSlice(ObjectFields[ref].Name); }
  std::string_view ObjectFieldNameString(int32_t ref) const { return ObjectFieldNameBytes(ref); }
  const ast::Value& ObjectFieldValue(int32_t ref) const { return ObjectFields[ref].Value; }
  bool ObjectFieldsAreEqual(int32_t left, int32_t right) const;
  int32_t AddObjectField(const ast::ObjectField& field);
  // Appends the name and a field with that name and the given value (its
  // start kept); Colon and Position zero.
  int32_t ImportObjectField(std::string_view name, const ast::Value& value);
  int32_t CopyObjectField(int32_t ref);

  // ---- Type references ---------------------------------------------------------

  // The record's own name (empty for list and non-null records).
  std::string_view TypeNameBytes(int32_t ref) const { return Input.ByteSlice(Types[ref].Name); }
  // The positions of a list type's "[" and "]" and of a non-null type's "!"
  // as built (AddListTypeWithPosition, AddNonNullTypeWithBangPosition, the
  // parser); the zero position for a type without them.
  ast::Position TypeOpen(int32_t ref) const;
  ast::Position TypeClose(int32_t ref) const;
  ast::Position TypeBang(int32_t ref) const;
  // Records those positions of type `ref` (a list or non-null type).
  void SetTypeMarks(int32_t ref, const ast::Position& open, const ast::Position& close);
  std::string_view TypeNameString(int32_t ref) const { return TypeNameBytes(ref); }
  Error PrintType(int32_t ref, Writer& out) const;
  Expected<std::string> PrintTypeBytes(int32_t ref, std::string buf = std::string()) const;
  int32_t AddType(const ast::Type& type);
  int32_t AddNamedTypeWithPosition(ByteSliceReference name, const ast::Position& position);
  int32_t AddNamedType(std::string_view name);
  int32_t AddListType(int32_t element_ref);
  int32_t AddListTypeWithPosition(int32_t element_ref, const ast::Position& open, const ast::Position& close);
  int32_t AddNonNullType(int32_t wrapped_ref);
  int32_t AddNonNullTypeWithBangPosition(int32_t wrapped_ref, const ast::Position& bang);
  int32_t AddNonNullNamedType(std::string_view name);
  // Same shape and the same name at the bottom.
  bool TypesAreEqualDeep(int32_t left, int32_t right) const;
  // As TypesAreEqualDeep, but the named types may also differ when one is an
  // object type that implements or belongs to the other.
  bool TypesAreCompatibleDeep(int32_t left, int32_t right) const;
  // Whether the reference, through non-null records only, names a scalar
  // (enum) type definition of `definitions`.
  bool TypeIsScalar(int32_t ref, const Document& definitions) const;
  bool TypeIsEnum(int32_t ref, const Document& definitions) const;
  bool TypeIsNonNull(int32_t ref) const { return Types[ref].TypeKind == TypeKindNonNull; }
  bool TypeIsList(int32_t ref) const;
  int32_t ResolveUnderlyingType(int32_t ref) const;
  int32_t ResolveListOrNameType(int32_t ref) const;
  std::string_view ResolveTypeNameBytes(int32_t ref) const { return TypeNameBytes(ResolveUnderlyingType(ref)); }
  std::string_view ResolveTypeNameString(int32_t ref) const { return ResolveTypeNameBytes(ref); }

  // ---- Descriptions -------------------------------------------------------------

  // An empty text gives the undefined description and appends nothing;
  // any other text is appended unchanged, a block string exactly when it
  // holds a line feed.
  ast::Description ImportDescription(std::string_view text);
  // Writes the description re-indented to `depth` units of `indent`; writer
  // errors are not reported.
  Error PrintDescription(const ast::Description& description, std::string_view indent, int64_t depth,
                         Writer& out) const;

  // ---- Node-generic operations ---------------------------------------------------

  // The kind's name text: the location literal of the schema language where
  // the kind has one ("OBJECT", "FIELD", "QUERY" by operation type ...),
  // otherwise the kind's text form ("NodeKindObjectTypeExtension").
  std::string NodeKindNameBytes(Node node) const;
  // The node's directive refs (inside an extension's definition part); empty
  // for kinds without directives.
  std::span<const int32_t> NodeDirectives(Node node) const;
  bool NodeHasDirectiveByNameString(Node node, std::string_view name) const;
  // The directive location the node stands for; for kinds that carry no
  // directives location 0 and the error
  // "node kind: <kind> is not allowed to have directives".
  std::pair<DirectiveLocation, Error> NodeDirectiveLocation(Node node) const;
  // For object and interface type definitions, fields, field definitions,
  // fragment spreads and inline fragments: removes the first occurrence of
  // the ref and sets HasDirectives to whether directives remain. Other kinds
  // are left alone and a diagnostic line goes to standard error.
  void RemoveDirectiveFromNode(Node node, int32_t directive_ref);
  // As RemoveDirectiveFromNode for each ref (each taking out one
  // occurrence), in one pass over the node's list.
  void RemoveDirectivesFromNode(Node node, std::span<const int32_t> directive_refs);
  // RemoveNodeFromSelectionSet when the parent is a selection set; otherwise
  // a diagnostic line and no change.
  void RemoveNodeFromNode(Node node, Node parent);
  // Takes the first selection of the node's kind and ref out of the set.
  void RemoveNodeFromSelectionSet(int32_t set, Node node);
  std::pair<int32_t, bool> NodeFieldDefinitionByName(Node node, std::string_view name) const;
  std::span<const int32_t> NodeFieldDefinitionArgumentsDefinitions(Node node, std::string_view field_name) const;
  int32_t NodeFieldDefinitionArgumentDefinitionByName(Node node, std::string_view field_name,
                                                      std::string_view argument_name) const;
  std::span<const int32_t> NodeInputFieldDefinitions(Node node) const;
  // (0, false) when not found or for kinds other than input object definitions.
  std::pair<int32_t, bool> NodeInputFieldDefinitionByName(Node node, std::string_view name) const;
  std::span<const int32_t> NodeInputValueDefinitions(Node node) const;
  bool InputValueDefinitionIsFirst(int32_t ref, Node parent) const;
  bool InputValueDefinitionIsLast(int32_t ref, Node parent) const;
  // For a list-typed input value definition: the first definition whose type
  // is the wrapped type, or a new one made for it (ref, created); (-1, false)
  // for a named type.
  std::pair<int32_t, bool> FindOrCreateInputListValueDefinition(int32_t ref);
  std::span<const int32_t> NodeInterfaceRefs(Node node) const;
  std::span<const int32_t> NodeUnionMemberRefs(Node node) const;
  std::string_view NodeResolverTypeNameBytes(Node node, const Path& path) const;
  std::string_view NodeResolverTypeNameString(Node node, const Path& path) const {
    return NodeResolverTypeNameBytes(node, path);
  }
  bool UnionNodeIntersectsInterfaceNode(Node union_node, Node interface_node) const;
  bool NodeFragmentIsAllowedOnNode(Node fragment_type, Node enclosing_type) const;
  bool NodeFragmentIsAllowedOnObjectTypeDefinition(Node fragment_type, Node enclosing_type) const;
  bool NodeFragmentIsAllowedOnInterfaceTypeDefinition(Node fragment_type, Node enclosing_type) const;
  bool NodeFragmentIsAllowedOnUnionTypeDefinition(Node fragment_type, Node enclosing_type) const;

  // ---- Object types and their extensions ------------------------------------------

  ByteSliceReference ObjectTypeDefinitionNameRef(int32_t ref) const { return ObjectTypeDefinitions[ref].Name; }
  std::string_view ObjectTypeDescriptionNameBytes(int32_t ref) const;
  std::string_view ObjectTypeDescriptionNameString(int32_t ref) const { return ObjectTypeDescriptionNameBytes(ref); }
  bool ObjectTypeDefinitionHasField(int32_t ref, std::string_view field_name) const;
  int32_t AddObjectTypeDefinition(const ast::ObjectTypeDefinition& def);
  int32_t ImportObjectTypeDefinition(std::string_view name, std::string_view description,
                                     std::span<const int32_t> field_refs, std::span<const int32_t> interface_refs);
  // Appends the name, then the description; the lists are copied; the new
  // definition becomes a root node filed under its name.
  int32_t ImportObjectTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                   std::span<const int32_t> field_refs,
                                                   std::span<const int32_t> interface_refs,
                                                   std::span<const int32_t> directive_refs);
  // Unlinks the definition first filed under the name from the root nodes
  // and drops the name from the index; false when that node is no object
  // type definition.
  bool RemoveObjectTypeDefinition(std::string_view name);
  std::string_view ObjectTypeExtensionNameBytes(int32_t ref) const;
  std::string_view ObjectTypeExtensionNameString(int32_t ref) const { return ObjectTypeExtensionNameBytes(ref); }
  std::string_view ObjectTypeExtensionDescriptionNameBytes(int32_t ref) const;
  std::string_view ObjectTypeExtensionDescriptionNameString(int32_t ref) const {
    return ObjectTypeExtensionDescriptionNameBytes(ref);
  }
  bool ObjectTypeExtensionHasFieldDefinitions(int32_t ref) const;
  bool ObjectTypeExtensionHasDirectives(int32_t ref) const;
  // Appends the extension's fields, directives and interfaces to the
  // definition's lists (no de-duplication) and records the extension in
  // Index.MergedTypeExtensions.
  void ExtendObjectTypeDefinitionByObjectTypeExtension(int32_t definition, int32_t extension);
  void ImportAndExtendObjectTypeDefinitionByObjectTypeExtension(int32_t extension);
  int32_t AddObjectTypeDefinitionExtension(const ast::ObjectTypeExtension& ext);

  // ---- Field definitions -------------------------------------------------------------

  std::string_view FieldDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view FieldDefinitionDescriptionString(int32_t ref) const { return FieldDefinitionDescriptionBytes(ref); }
  bool FieldDefinitionIsFirst(int32_t ref, Node enclosing) const;
  bool FieldDefinitionIsLast(int32_t ref, Node enclosing) const;
  bool FieldDefinitionHasDirectives(int32_t ref) const { return FieldDefinitions[ref].HasDirectives; }
  std::span<const int32_t> FieldDefinitionDirectives(int32_t ref) const;
  std::pair<int32_t, bool> FieldDefinitionDirectiveByName(int32_t ref, std::string_view name) const;
  bool FieldDefinitionHasNamedDirective(int32_t ref, std::string_view name) const;
  bool FieldDefinitionHasArgumentsDefinitions(int32_t ref) const { return FieldDefinitions[ref].HasArgumentsDefinitions; }
  std::span<const int32_t> FieldDefinitionArgumentsDefinitions(int32_t ref) const;
  int32_t FieldDefinitionType(int32_t ref) const { return FieldDefinitions[ref].Type; }
  Node FieldDefinitionTypeNode(int32_t ref) const;
  // "query", "mutation" or "subscription" for an object type definition
  // named like the index's root type names; otherwise NodeNameBytes.
  std::string_view FieldDefinitionResolverTypeName(Node enclosing) const;
  bool FieldDefinitionsContainField(std::span<const int32_t> refs, std::string_view name) const;
  int32_t AddFieldDefinition(const ast::FieldDefinition& def);
  int32_t ImportFieldDefinition(std::string_view name, std::string_view description, int32_t type_ref,
                                std::span<const int32_t> argument_refs, std::span<const int32_t> directive_refs);
  void RemoveFieldDefinitionsFromObjectTypeDefinition(std::span<const int32_t> refs, int32_t object_type);

  // ---- Interfaces and unions -------------------------------------------------------------

  std::string_view InterfaceTypeDefinitionNameBytes(int32_t ref) const;
  std::string_view InterfaceTypeDefinitionNameString(int32_t ref) const { return InterfaceTypeDefinitionNameBytes(ref); }
  std::string_view InterfaceTypeDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view InterfaceTypeDefinitionDescriptionString(int32_t ref) const {
    return InterfaceTypeDefinitionDescriptionBytes(ref);
  }
  bool InterfaceTypeDefinitionImplementsInterface(int32_t ref, std::string_view interface_name) const;
  // The object and interface type definitions whose implements list names
  // this interface, each as the first node filed under its name, by ref.
  std::vector<Node> InterfaceTypeDefinitionImplementedByRootNodes(int32_t ref) const;
  int32_t AddInterfaceTypeDefinition(const ast::InterfaceTypeDefinition& def);
  int32_t ImportInterfaceTypeDefinition(std::string_view name, std::string_view description,
                                        std::span<const int32_t> field_refs);
  int32_t ImportInterfaceTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                      std::span<const int32_t> field_refs,
                                                      std::span<const int32_t> interface_refs,
                                                      std::span<const int32_t> directive_refs);
  std::string_view InterfaceTypeExtensionNameBytes(int32_t ref) const;
  std::string_view InterfaceTypeExtensionNameString(int32_t ref) const { return InterfaceTypeExtensionNameBytes(ref); }
  std::string_view InterfaceTypeExtensionDescriptionBytes(int32_t ref) const;
  std::string_view InterfaceTypeExtensionDescriptionString(int32_t ref) const {
    return InterfaceTypeExtensionDescriptionBytes(ref);
  }
  bool InterfaceTypeExtensionHasFieldDefinitions(int32_t ref) const;
  bool InterfaceTypeExtensionHasDirectives(int32_t ref) const;
  void ExtendInterfaceTypeDefinitionByInterfaceTypeExtension(int32_t definition, int32_t extension);
  void ImportAndExtendInterfaceTypeDefinitionByInterfaceTypeExtension(int32_t extension);
  int32_t AddInterfaceTypeExtension(const ast::InterfaceTypeExtension& ext);

  std::string_view UnionTypeDefinitionNameBytes(int32_t ref) const;
  std::string_view UnionTypeDefinitionNameString(int32_t ref) const { return UnionTypeDefinitionNameBytes(ref); }
  std::string_view UnionTypeDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view UnionTypeDefinitionDescriptionString(int32_t ref) const {
    return UnionTypeDefinitionDescriptionBytes(ref);
  }
  bool UnionTypeDefinitionHasField(int32_t ref, std::string_view field_name) const;
  bool UnionMemberTypeIsFirst(int32_t member_ref, Node enclosing) const;
  bool UnionMemberTypeIsLast(int32_t member_ref, Node enclosing) const;
  bool UnionTypeDefinitionHasDirectives(int32_t ref) const { return UnionTypeDefinitions[ref].HasDirectives; }
  int32_t AddUnionTypeDefinition(const ast::UnionTypeDefinition& def);
  int32_t ImportUnionTypeDefinition(std::string_view name, std::string_view description,
                                    std::span<const int32_t> member_refs);
  int32_t ImportUnionTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                  std::span<const int32_t> member_refs,
                                                  std::span<const int32_t> directive_refs);
  std::string_view UnionTypeExtensionNameBytes(int32_t ref) const;
  std::string_view UnionTypeExtensionNameString(int32_t ref) const { return UnionTypeExtensionNameBytes(ref); }
  std::string_view UnionTypeExtensionDescriptionBytes(int32_t ref) const;
  std::string_view UnionTypeExtensionDescriptionString(int32_t ref) const {
    return UnionTypeExtensionDescriptionBytes(ref);
  }
  bool UnionTypeExtensionHasUnionMemberTypes(int32_t ref) const;
  bool UnionTypeExtensionHasDirectives(int32_t ref) const;
  void ExtendUnionTypeDefinitionByUnionTypeExtension(int32_t definition, int32_t extension);
  void ImportAndExtendUnionTypeDefinitionByUnionTypeExtension(int32_t extension);

  // ---- Input objects and input value definitions ---------------------------------------------

  std::string_view InputValueDefinitionNameBytes(int32_t ref) const;
  std::string_view InputValueDefinitionNameString(int32_t ref) const { return InputValueDefinitionNameBytes(ref); }
  std::string_view InputValueDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view InputValueDefinitionDescriptionString(int32_t ref) const {
    return InputValueDefinitionDescriptionBytes(ref);
  }
  int32_t InputValueDefinitionType(int32_t ref) const { return InputValueDefinitions[ref].Type; }
  bool InputValueDefinitionHasDefaultValue(int32_t ref) const { return InputValueDefinitions[ref].DefaultValue.IsDefined; }
  const ast::Value& InputValueDefinitionDefaultValue(int32_t ref) const {
    return InputValueDefinitions[ref].DefaultValue.Value;
  }
  bool InputValueDefinitionArgumentIsOptional(int32_t ref) const;
  bool InputValueDefinitionHasDirective(int32_t ref, std::string_view directive_name) const;
  int32_t AddInputValueDefinition(const ast::InputValueDefinition& def);
  // Appends the description, then the name; no directives.
  int32_t ImportInputValueDefinition(std::string_view name, std::string_view description, int32_t type_ref,
                                     const ast::DefaultValue& default_value);

  std::string_view InputObjectTypeDefinitionNameBytes(int32_t ref) const;
  std::string_view InputObjectTypeDefinitionNameString(int32_t ref) const {
    return InputObjectTypeDefinitionNameBytes(ref);
  }
  std::string_view InputObjectTypeDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view InputObjectTypeDefinitionDescriptionString(int32_t ref) const {
    return InputObjectTypeDefinitionDescriptionBytes(ref);
  }
  int32_t InputObjectTypeDefinitionInputValueDefinitionByName(int32_t ref, std::string_view field_name) const;
  ast::Value InputObjectTypeDefinitionInputValueDefinitionDefaultValue(std::string_view type_name,
                                                                       std::string_view field_name) const;
  std::string_view InputObjectTypeDefinitionInputValueDefinitionDefaultValueString(std::string_view type_name,
                                                                                   std::string_view field_name) const;
  bool InputObjectTypeDefinitionInputValueDefinitionDefaultValueBool(std::string_view type_name,
                                                                     std::string_view field_name) const;
  int64_t InputObjectTypeDefinitionInputValueDefinitionDefaultValueInt64(std::string_view type_name,
                                                                         std::string_view field_name) const;
  float InputObjectTypeDefinitionInputValueDefinitionDefaultValueFloat32(std::string_view type_name,
                                                                         std::string_view field_name) const;
  int32_t AddInputObjectTypeDefinition(const ast::InputObjectTypeDefinition& def);
  int32_t ImportInputObjectTypeDefinition(std::string_view name, std::string_view description,
                                          std::span<const int32_t> field_refs);
  // Appends the description, then the name.
  int32_t ImportInputObjectTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                        std::span<const int32_t> field_refs,
                                                        std::span<const int32_t> directive_refs);
  std::string_view InputObjectTypeExtensionNameBytes(int32_t ref) const;
  std::string_view InputObjectTypeExtensionNameString(int32_t ref) const {
    return InputObjectTypeExtensionNameBytes(ref);
  }
  std::string_view InputObjectTypeExtensionDescriptionBytes(int32_t ref) const;
  std::string_view InputObjectTypeExtensionDescriptionString(int32_t ref) const {
    return InputObjectTypeExtensionDescriptionBytes(ref);
  }
  bool InputObjectTypeExtensionHasInputFieldsDefinition(int32_t ref) const;
  bool InputObjectTypeExtensionHasDirectives(int32_t ref) const;
  void ExtendInputObjectTypeDefinitionByInputObjectTypeExtension(int32_t definition, int32_t extension);
  void ImportAndExtendInputObjectTypeDefinitionByInputObjectTypeExtension(int32_t extension);

  // ---- Directive definitions --------------------------------------------------------------

  std::string_view DirectiveDefinitionNameBytes(int32_t ref) const;
  std::string_view DirectiveDefinitionNameString(int32_t ref) const { return DirectiveDefinitionNameBytes(ref); }
  std::string_view DirectiveDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view DirectiveDefinitionDescriptionString(int32_t ref) const {
    return DirectiveDefinitionDescriptionBytes(ref);
  }
  // Over the definitions of that name in order, the first argument
  // definition of that name; -1 when none.
  int32_t DirectiveArgumentInputValueDefinition(std::string_view directive_name, std::string_view argument_name) const;
  std::string_view DirectiveDefinitionArgumentDefaultValueString(std::string_view directive_name,
                                                                 std::string_view argument_name) const;
  bool DirectiveDefinitionArgumentDefaultValueBool(std::string_view directive_name,
                                                   std::string_view argument_name) const;
  int64_t DirectiveDefinitionArgumentDefaultValueInt64(std::string_view directive_name,
                                                       std::string_view argument_name) const;
  float DirectiveDefinitionArgumentDefaultValueFloat32(std::string_view directive_name,
                                                       std::string_view argument_name) const;
  int32_t AddDirectiveDefinition(const ast::DirectiveDefinition& def);
  // Locations that are not location literals are skipped; the definition is
  // not repeatable; it becomes a root node filed under its name.
  int32_t ImportDirectiveDefinition(std::string_view name, std::string_view description,
                                    std::span<const int32_t> argument_refs,
                                    std::span<const std::string_view> locations);
  int32_t ImportDirectiveDefinition(std::string_view name, std::string_view description,
                                    std::span<const int32_t> argument_refs, std::span<const std::string> locations);

  // ---- Schema definition, root operation types and scalars ------------------------------------

  void AddRootOperationTypeDefinitionRefs(ast::SchemaDefinition& schema, std::span<const int32_t> refs);
  // The ref of the first root node of kind NodeKindSchemaDefinition, or -1.
  int32_t SchemaDefinitionRef() const;
  bool HasSchemaDefinition() const { return SchemaDefinitionRef() != -1; }
  int32_t AddSchemaDefinition(const ast::SchemaDefinition& schema);
  // Appends the record and puts its node first among the root nodes.
  void AddSchemaDefinitionRootNode(const ast::SchemaDefinition& schema);
  void ImportSchemaDefinition(std::string_view query, std::string_view mutation, std::string_view subscription);
  // Gives the schema definition new root operation type entries for the
  // non-empty names. New entries are appended: every entry that other schema
  // definitions and extensions refer to stays as it was.
  void ReplaceRootOperationTypesOfSchemaDefinition(int32_t schema, std::string_view query, std::string_view mutation,
                                                   std::string_view subscription);
  // The entry's operation type as text ("OperationTypeQuery").
  std::string RootOperationTypeDefinitionNameString(int32_t ref) const;
  bool RootOperationTypeDefinitionIsFirstInSchemaDefinition(int32_t ref, Node ancestor) const;
  bool RootOperationTypeDefinitionIsLastInSchemaDefinition(int32_t ref, Node ancestor) const;
  int32_t CreateRootOperationTypeDefinition(OperationType operation_type, size_t root_node_index);
  int32_t AddRootOperationTypeDefinition(const ast::RootOperationTypeDefinition& def);
  int32_t ImportRootOperationTypeDefinition(std::string_view name, OperationType operation_type);
  std::vector<int32_t> ImportRootOperationTypeDefinitions(std::string_view query, std::string_view mutation,
                                                          std::string_view subscription);
  // Retires the first entry of the operation type and imports a new one for
  // the name (which must be an object type): lists that named the old entry
  // name the new one. (-1, false) and no change otherwise.
  std::pair<int32_t, bool> ReplaceRootOperationTypeDefinition(std::string_view name, OperationType operation_type);

  std::string_view ScalarTypeDefinitionNameBytes(int32_t ref) const;
  std::string_view ScalarTypeDefinitionNameString(int32_t ref) const { return ScalarTypeDefinitionNameBytes(ref); }
  std::string_view ScalarTypeDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view ScalarTypeDefinitionDescriptionString(int32_t ref) const {
    return ScalarTypeDefinitionDescriptionBytes(ref);
  }
  bool ScalarTypeDefinitionHasDirectives(int32_t ref) const { return ScalarTypeDefinitions[ref].HasDirectives; }
  int32_t AddScalarTypeDefinition(const ast::ScalarTypeDefinition& def);
  int32_t ImportScalarTypeDefinition(std::string_view name, std::string_view description);
  int32_t ImportScalarTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                   std::span<const int32_t> directive_refs);
  std::string_view ScalarTypeExtensionNameBytes(int32_t ref) const;
  std::string_view ScalarTypeExtensionNameString(int32_t ref) const { return ScalarTypeExtensionNameBytes(ref); }
  std::string_view ScalarTypeExtensionDescriptionBytes(int32_t ref) const;
  std::string_view ScalarTypeExtensionDescriptionString(int32_t ref) const {
    return ScalarTypeExtensionDescriptionBytes(ref);
  }
  bool ScalarTypeExtensionHasDirectives(int32_t ref) const;
  void ExtendScalarTypeDefinitionByScalarTypeExtension(int32_t definition, int32_t extension);
  void ImportAndExtendScalarTypeDefinitionByScalarTypeExtension(int32_t extension);

  // ---- Enums -------------------------------------------------------------------------

  std::string_view EnumTypeDefinitionNameBytes(int32_t ref) const;
  std::string_view EnumTypeDefinitionNameString(int32_t ref) const { return EnumTypeDefinitionNameBytes(ref); }
  std::string_view EnumTypeDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view EnumTypeDefinitionDescriptionString(int32_t ref) const {
    return EnumTypeDefinitionDescriptionBytes(ref);
  }
  bool EnumTypeDefinitionHasDirectives(int32_t ref) const { return EnumTypeDefinitions[ref].HasDirectives; }
  bool EnumTypeDefinitionHasEnumValueDefinition(int32_t ref) const {
    return EnumTypeDefinitions[ref].HasEnumValuesDefinition;
  }
  bool EnumTypeDefinitionContainsEnumValue(int32_t ref, std::string_view value_name) const;
  int32_t AddEnumTypeDefinition(const ast::EnumTypeDefinition& def);
  int32_t ImportEnumTypeDefinition(std::string_view name, std::string_view description,
                                   std::span<const int32_t> value_refs);
  int32_t ImportEnumTypeDefinitionWithDirectives(std::string_view name, std::string_view description,
                                                 std::span<const int32_t> value_refs,
                                                 std::span<const int32_t> directive_refs);
  std::string_view EnumTypeExtensionNameBytes(int32_t ref) const;
  std::string_view EnumTypeExtensionNameString(int32_t ref) const { return EnumTypeExtensionNameBytes(ref); }
  std::string_view EnumTypeExtensionDescriptionBytes(int32_t ref) const;
  std::string_view EnumTypeExtensionDescriptionString(int32_t ref) const {
    return EnumTypeExtensionDescriptionBytes(ref);
  }
  bool EnumTypeExtensionHasEnumValueDefinition(int32_t ref) const;
  bool EnumTypeExtensionHasDirectives(int32_t ref) const;
  void ExtendEnumTypeDefinitionByEnumTypeExtension(int32_t definition, int32_t extension);
  void ImportAndExtendEnumTypeDefinitionByEnumTypeExtension(int32_t extension);
  std::string_view EnumValueDefinitionNameBytes(int32_t ref) const;
  std::string_view EnumValueDefinitionNameString(int32_t ref) const { return EnumValueDefinitionNameBytes(ref); }
  std::string_view EnumValueDefinitionDescriptionBytes(int32_t ref) const;
  std::string_view EnumValueDefinitionDescriptionString(int32_t ref) const {
    return EnumValueDefinitionDescriptionBytes(ref);
  }
  bool EnumValueDefinitionHasDirectives(int32_t ref) const { return EnumValueDefinitions[ref].HasDirectives; }
  std::span<const int32_t> EnumValueDefinitionDirectives(int32_t ref) const;
  std::pair<int32_t, bool> EnumValueDefinitionDirectiveByName(int32_t ref, std::string_view name) const;
  bool EnumValueDefinitionIsFirst(int32_t ref, Node ancestor) const;
  bool EnumValueDefinitionIsLast(int32_t ref, Node ancestor) const;
  int32_t AddEnumValueDefinition(const ast::EnumValueDefinition& def);
  int32_t ImportEnumValueDefinition(std::string_view name, std::string_view description,
                                    std::span<const int32_t> directive_refs);

  // ---- Operations and variable definitions ------------------------------------------------

  std::string_view OperationDefinitionNameBytes(int32_t ref) const;
  std::string_view OperationDefinitionNameString(int32_t ref) const { return OperationDefinitionNameBytes(ref); }
  bool OperationDefinitionHasVariableDefinition(int32_t ref, std::string_view variable_name) const;
  Node AddOperationDefinitionToRootNodes(const ast::OperationDefinition& def);
  void AddVariableDefinitionToOperationDefinition(int32_t operation, int32_t variable_value_ref, int32_t type_ref);
  void AddImportedVariableDefinitionToOperationDefinition(int32_t operation, int32_t variable_definition);
  bool OperationNameExists(std::string_view name) const;
  int32_t NumOfOperationDefinitions() const;
  // "a" .. "z", then "aa", "bb" .. "zz", then "aaa" ...: the first that no
  // variable definition of the operation uses.
  std::string GenerateUnusedVariableDefinitionName(int32_t operation) const;
  std::string_view VariableDefinitionNameBytes(int32_t ref) const;
  std::string_view VariableDefinitionNameString(int32_t ref) const { return VariableDefinitionNameBytes(ref); }
  bool VariableDefinitionHasDefaultValue(int32_t ref) const { return VariableDefinitions[ref].DefaultValue.IsDefined; }
  const ast::Value& VariableDefinitionDefaultValue(int32_t ref) const {
    return VariableDefinitions[ref].DefaultValue.Value;
  }
  std::pair<int32_t, bool> VariableDefinitionByNameAndOperation(int32_t operation, std::string_view name) const;
  bool VariableDefinitionsBefore(int32_t variable_definition) const;
  bool VariableDefinitionsAfter(int32_t variable_definition) const;
  // The directive list of a variable definition record of this document
  // (VariableDefinition::Directives); the empty list when it has none.
  RefList VariableDefinitionDirectiveRefs(const ast::VariableDefinition& definition) const {
    return ListBeside(VariableDefinitionDirectives, definition.Directives);
  }
  // Sets the directive list of a variable definition record (one of this
  // document's, or one to be added to it): the record takes a new entry
  // holding the list, so that records copied from it keep theirs.
  // HasDirectives is not touched.
  void SetVariableDefinitionDirectiveRefs(ast::VariableDefinition& definition, RefList refs) {
    definition.Directives = AddListBeside(VariableDefinitionDirectives, refs);
  }
  std::span<const int32_t> VariableDefinitionDirectiveSet(int32_t ref) const {
    return Refs.View(VariableDefinitionDirectiveRefs(VariableDefinitions[ref]));
  }

  // ---- Selection sets and selections --------------------------------------------------

  int32_t AddSelectionSetToDocument(const ast::SelectionSet& set);
  // A selection set with a fresh list from the pool.
  Node AddSelectionSet();
  int32_t AddSelectionToDocument(const ast::Selection& selection);
  void AddSelection(int32_t set, const ast::Selection& selection);
  void EmptySelectionSet(int32_t set) override;
  void AppendSelectionSet(int32_t set, int32_t append_set) override;
  void ReplaceSelectionOnSelectionSet(int32_t set, size_t position, int32_t replace_set);
  void RemoveFromSelectionSet(int32_t set, size_t position);
  int32_t CopySelection(int32_t ref);
  int32_t CopySelectionSet(int32_t ref);
  bool SelectionSetHasFieldSelectionWithNameOrAliasBytes(int32_t set, std::string_view name) const;
  bool SelectionSetHasFieldSelectionWithNameOrAliasString(int32_t set, std::string_view name) const {
    return SelectionSetHasFieldSelectionWithNameOrAliasBytes(set, name);
  }
  bool SelectionsBeforeField(int32_t field, Node set) const;
  bool SelectionsAfter(SelectionKind kind, int32_t ref, Node set) const;
  bool SelectionsAfterField(int32_t field, Node set) const { return SelectionsAfter(SelectionKindField, field, set); }
  bool SelectionsAfterInlineFragment(int32_t inline_fragment, Node set) const {
    return SelectionsAfter(SelectionKindInlineFragment, inline_fragment, set);
  }
  bool SelectionsAfterFragmentSpread(int32_t spread, Node set) const {
    return SelectionsAfter(SelectionKindFragmentSpread, spread, set);
  }
  // "[{Kind:SelectionKindField Ref:3},...]".
  std::string PrintSelections(std::span<const int32_t> selection_refs) const;

  // ---- Fields and aliases ----------------------------------------------------------------

  Node AddField(const ast::Field& field);
  std::string_view FieldNameBytes(int32_t ref) const { return Input.ByteSlice(Fields[ref].Name); }
  std::string_view FieldNameUnsafeString(int32_t ref) const { return FieldNameBytes(ref); }
  // A copy, valid after the document changes or goes.
  std::string FieldNameString(int32_t ref) const { return std::string(FieldNameBytes(ref)); }
  std::string_view FieldAliasBytes(int32_t ref) const { return Input.ByteSlice(Fields[ref].Alias.Name); }
  std::string_view FieldAliasString(int32_t ref) const { return FieldAliasBytes(ref); }
  bool FieldAliasIsDefined(int32_t ref) const { return Fields[ref].Alias.IsDefined; }
  std::string_view FieldAliasOrNameBytes(int32_t ref) const;
  std::string_view FieldAliasOrNameString(int32_t ref) const { return FieldAliasOrNameBytes(ref); }
  void RemoveFieldAlias(int32_t ref);
  bool FieldHasArguments(int32_t ref) const { return Fields[ref].HasArguments; }
  bool FieldHasDirectives(int32_t ref) const { return Fields[ref].HasDirectives; }
  bool FieldHasSelections(int32_t ref) const { return Fields[ref].HasSelections; }
  // The argument and directive lists of a field record of this document
  // (Field::Lists); the empty list when it has none.
  RefList FieldArgumentRefs(const ast::Field& field) const {
    return field.Lists < 0 ? RefList{} : FieldLists[field.Lists].Arguments.Refs;
  }
  RefList FieldDirectiveRefs(const ast::Field& field) const {
    return field.Lists < 0 ? RefList{} : FieldLists[field.Lists].Directives.Refs;
  }
  // Sets a list of a field record (one of this document's, or one to be
  // added to it): the record takes a new entry holding the list and its
  // other list as it was, so that records copied from it keep theirs. The
  // Has flags are not touched.
  void SetFieldArgumentRefs(ast::Field& field, RefList refs) {
    const RefList directives = FieldDirectiveRefs(field);
    field.Lists = AddFieldLists(refs, directives);
  }
  void SetFieldDirectiveRefs(ast::Field& field, RefList refs) {
    const RefList arguments = FieldArgumentRefs(field);
    field.Lists = AddFieldLists(arguments, refs);
  }
  // A new FieldLists entry; its ref.
  int32_t AddFieldLists(RefList arguments, RefList directives) {
    ast::FieldLists& lists = FieldLists.emplace_back();
    lists.Arguments.Refs = arguments;
    lists.Directives.Refs = directives;
    return static_cast<int32_t>(FieldLists.size() - 1);
  }
  std::span<const int32_t> FieldArguments(int32_t ref) const { return Refs.View(FieldArgumentRefs(Fields[ref])); }
  std::span<const int32_t> FieldDirectives(int32_t ref) const { return Refs.View(FieldDirectiveRefs(Fields[ref])); }
  std::pair<int32_t, bool> FieldArgument(int32_t ref, std::string_view name) const;
  void AddArgumentToField(int32_t field, int32_t argument);
  bool FieldsHaveSameShape(int32_t left, int32_t right) const;
  bool FieldsAreEqualFlat(int32_t left, int32_t right) const;
  ast::Alias CopyAlias(const ast::Alias& alias);
  int32_t CopyField(int32_t ref);

  // ---- Fragments ---------------------------------------------------------------------

  std::pair<int32_t, bool> FragmentDefinitionRef(std::string_view name) const;
  std::string_view FragmentDefinitionNameBytes(int32_t ref) const { return Input.ByteSlice(FragmentDefinitions[ref].Name); }
  std::string_view FragmentDefinitionNameString(int32_t ref) const { return FragmentDefinitionNameBytes(ref); }
  std::string_view FragmentDefinitionTypeName(int32_t ref) const;
  bool FragmentDefinitionIsLastRootNode(int32_t ref) const;
  bool FragmentDefinitionIsUsed(std::string_view name) const;
  int32_t AddFragmentSpread(const ast::FragmentSpread& spread);
  std::string_view FragmentSpreadNameBytes(int32_t ref) const { return Input.ByteSlice(FragmentSpreads[ref].FragmentName); }
  std::string_view FragmentSpreadNameString(int32_t ref) const { return FragmentSpreadNameBytes(ref); }
  int32_t CopyFragmentSpread(int32_t ref);
  // Puts the replacing set's selections in place of the first selection of
  // the spread and records the spread in Index.ReplacedFragmentSpreads.
  void ReplaceFragmentSpread(int32_t set, int32_t spread, int32_t replace_set) override;
  // Puts a new inline fragment (the type condition, the replacing set, and
  // the spread's own directives) in place of the first selection of the
  // spread and records the spread.
  void ReplaceFragmentSpreadWithInlineFragment(int32_t set, int32_t spread, int32_t replace_set,
                                               const ast::TypeCondition& type_condition) override;
  int32_t AddInlineFragment(const ast::InlineFragment& fragment);
  std::string_view InlineFragmentTypeConditionName(int32_t ref) const;
  std::string_view InlineFragmentTypeConditionNameString(int32_t ref) const {
    return InlineFragmentTypeConditionName(ref);
  }
  bool InlineFragmentHasTypeCondition(int32_t ref) const { return InlineFragments[ref].TypeCondition.Type != -1; }
  bool InlineFragmentHasDirectives(int32_t ref) const { return !InlineFragments[ref].Directives.Refs.empty(); }
  std::span<const int32_t> InlineFragmentSelections(int32_t ref) const;
  int32_t CopyInlineFragment(int32_t ref);

  // ---- Arguments and directives ------------------------------------------------------------

  int32_t AddArgument(const ast::Argument& argument);
  int32_t ImportArgument(std::string_view name, const ast::Value& value);
  std::pair<int32_t, int32_t> ImportVariableValueArgument(std::string_view argument_name,
                                                          std::string_view variable_name);
  std::string_view ArgumentNameBytes(int32_t ref) const { return Input.ByteSlice(Arguments[ref].Name); }
  std::string_view ArgumentNameString(int32_t ref) const { return ArgumentNameBytes(ref); }
  const ast::Value& ArgumentValue(int32_t ref) const { return Arguments[ref].Value; }
  bool ArgumentsAreEqual(int32_t left, int32_t right) const;
  bool ArgumentSetsAreEquals(std::span<const int32_t> left, std::span<const int32_t> right) const;
  std::span<const int32_t> ArgumentsBefore(Node node, int32_t argument) const;
  std::span<const int32_t> ArgumentsAfter(Node node, int32_t argument) const;
  int32_t CopyArgument(int32_t ref);
  ast::ArgumentList CopyArgumentList(const ast::ArgumentList& list);
  Error PrintArgument(int32_t ref, Writer& out) const;
  Error PrintArguments(std::span<const int32_t> refs, Writer& out) const;

  int32_t AddDirective(const ast::Directive& directive);
  int32_t ImportDirective(std::string_view name, std::span<const int32_t> argument_refs);
  ByteSliceReference DirectiveName(int32_t ref) const { return Directives[ref].Name; }
  std::string_view DirectiveNameBytes(int32_t ref) const { return Input.ByteSlice(Directives[ref].Name); }
  std::string_view DirectiveNameString(int32_t ref) const { return DirectiveNameBytes(ref); }
  // The argument list of a directive record of this document
  // (Directive::Arguments); the empty list when it has none.
  RefList DirectiveArgumentRefs(const ast::Directive& directive) const {
    return ListBeside(DirectiveArguments, directive.Arguments);
  }
  // Sets the argument list of a directive record (one of this document's,
  // or one to be added to it): the record takes a new entry holding the
  // list, so that records copied from it keep theirs. HasArguments is not
  // touched.
  void SetDirectiveArgumentRefs(ast::Directive& directive, RefList refs) {
    directive.Arguments = AddListBeside(DirectiveArguments, refs);
  }
  std::span<const int32_t> DirectiveArgumentSet(int32_t ref) const {
    return Refs.View(DirectiveArgumentRefs(Directives[ref]));
  }
  std::pair<ast::Value, bool> DirectiveArgumentValueByName(int32_t ref, std::string_view name) const;
  bool DirectiveIsFirst(int32_t ref, Node node) const;
  bool DirectiveIsLast(int32_t ref, Node node) const;
  bool DirectivesAreEqual(int32_t left, int32_t right) const;
  bool DirectiveSetsAreEqual(std::span<const int32_t> left, std::span<const int32_t> right) const;
  bool AddDirectiveToNode(int32_t directive, Node node);
  std::pair<int32_t, bool> DirectiveDefinitionByName(std::string_view name) const;
  bool DirectiveIsAllowedOnNodeKind(std::string_view name, NodeKind kind, OperationType operation_type) const;
  int32_t CopyDirective(int32_t ref);
  RefList CopyDirectiveList(std::span<const int32_t> refs);
  Error PrintDirective(int32_t ref, Writer& out) const;

 private:
  // A record's list kept in a side table, by the record's index into it;
  // the empty list when the index is negative (none).
  template <class Entry>
  static RefList ListBeside(const RecordArray<Entry>& table, int32_t index) {
    return index < 0 ? RefList{} : table[index].Refs;
  }
  // A new entry of the side table holding `refs`; its index.
  template <class Entry>
  static int32_t AddListBeside(RecordArray<Entry>& table, RefList refs) {
    table.emplace_back().Refs = refs;
    return static_cast<int32_t>(table.size() - 1);
  }

  // ValueContainsVariable's walk of a list or an object.
  bool CompositeContainsVariable(const ast::Value& value) const;

  // The directive list of a node of a kind whose directives can be removed
  // and its HasDirectives; false, with a diagnostic line, for other kinds.
  bool NodeDirectiveList(Node node, RefList** list, bool** has);

  // Calls `f` on RootNodes and on every node array of the documents, one
  // array of each document per call.
  template <class F, class... Self>
  static void ForEachArray(F&& f, Self&... self);

  // Reads the content record of a value kind for printing and JSON.
  Error PrintValueTo(const ast::Value& value, Writer& out) const;
  Error ValueToJSONInto(const ast::Value& value, std::string& out) const;
  bool NamedTypesCompatible(int32_t left, int32_t right) const;
};

// Same as Document().
Document NewDocument();

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_DOCUMENT_H_
