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
#include "pkg/ast/records.h"
#include "pkg/ast/refs.h"
#include "pkg/ast/writer.h"

namespace quorb::pkg::ast {

class Document {
 public:
  // An empty document with the initial room of every array reserved, the
  // Boolean table false then true, 48 zero pool blocks, RefIndex -1, an empty
  // name index and an empty input. Same as NewDocument().
  Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  // ---- Fields -------------------------------------------------------------

  ast::Input Input;
  std::vector<Node> RootNodes;
  std::vector<ast::SchemaDefinition> SchemaDefinitions;
  std::vector<ast::SchemaExtension> SchemaExtensions;
  std::vector<ast::RootOperationTypeDefinition> RootOperationTypeDefinitions;
  std::vector<ast::Directive> Directives;
  std::vector<ast::Argument> Arguments;
  std::vector<ast::ObjectTypeDefinition> ObjectTypeDefinitions;
  std::vector<ast::ObjectTypeExtension> ObjectTypeExtensions;
  std::vector<ast::FieldDefinition> FieldDefinitions;
  std::vector<ast::Type> Types;
  std::vector<ast::InputValueDefinition> InputValueDefinitions;
  std::vector<ast::InputObjectTypeDefinition> InputObjectTypeDefinitions;
  std::vector<ast::InputObjectTypeExtension> InputObjectTypeExtensions;
  std::vector<ast::ScalarTypeDefinition> ScalarTypeDefinitions;
  std::vector<ast::ScalarTypeExtension> ScalarTypeExtensions;
  std::vector<ast::InterfaceTypeDefinition> InterfaceTypeDefinitions;
  std::vector<ast::InterfaceTypeExtension> InterfaceTypeExtensions;
  std::vector<ast::UnionTypeDefinition> UnionTypeDefinitions;
  std::vector<ast::UnionTypeExtension> UnionTypeExtensions;
  std::vector<ast::EnumTypeDefinition> EnumTypeDefinitions;
  std::vector<ast::EnumTypeExtension> EnumTypeExtensions;
  std::vector<ast::EnumValueDefinition> EnumValueDefinitions;
  std::vector<ast::DirectiveDefinition> DirectiveDefinitions;
  std::vector<ast::Value> Values;
  std::vector<ast::ListValue> ListValues;
  std::vector<ast::VariableValue> VariableValues;
  std::vector<ast::StringValue> StringValues;
  std::vector<ast::IntValue> IntValues;
  std::vector<ast::FloatValue> FloatValues;
  std::vector<ast::EnumValue> EnumValues;
  std::vector<ast::ObjectField> ObjectFields;
  std::vector<ast::ObjectValue> ObjectValues;
  std::vector<ast::Selection> Selections;
  std::vector<ast::SelectionSet> SelectionSets;
  std::vector<ast::Field> Fields;
  std::vector<ast::InlineFragment> InlineFragments;
  std::vector<ast::FragmentSpread> FragmentSpreads;
  std::vector<ast::OperationDefinition> OperationDefinitions;
  std::vector<ast::VariableDefinition> VariableDefinitions;
  std::vector<ast::FragmentDefinition> FragmentDefinitions;
  // A Boolean value's ref: 0 is false, 1 is true. Never changed.
  std::array<bool, 2> BooleanValues{false, true};
  // The pool of child lists; blocks of 8 refs.
  RefPool Refs;
  // The last block handed out; -1 when none has been.
  int32_t RefIndex = -1;
  ast::Index Index;

  // ---- Document and root nodes --------------------------------------------

  // Empties every array and RootNodes, sets RefIndex to -1 and resets the
  // name index and the input, keeping all storage.
  void Reset();

  // Moves RefIndex on by one, adding a zero block when the pool has none at
  // that index; returns RefIndex.
  int32_t NextRefIndex();
  // The empty list with room for 8 refs in the next block.
  RefList NewEmptyRefs();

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
  void DeleteRootNode(Node node);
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
  bool ValueContainsVariable(const ast::Value& value) const;
  // Structural and textual equality; order-sensitive for lists and objects.
  bool ValuesAreEqual(const ast::Value& left, const ast::Value& right) const;
  // The value as compact JSON. A variable or a value of an unknown kind,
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
  std::string_view IntValueRaw(int32_t ref) const { return Input.ByteSlice(IntValues[ref].Raw); }
  bool IntValueIsNegative(int32_t ref) const { return IntValues[ref].Negative; }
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

  std::string_view FloatValueRaw(int32_t ref) const { return Input.ByteSlice(FloatValues[ref].Raw); }
  bool FloatValueIsNegative(int32_t ref) const { return FloatValues[ref].Negative; }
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
  // position kept); Colon and Position zero.
  int32_t ImportObjectField(std::string_view name, const ast::Value& value);
  int32_t CopyObjectField(int32_t ref);

  // ---- Type references ---------------------------------------------------------

  // The record's own name (empty for list and non-null records).
  std::string_view TypeNameBytes(int32_t ref) const { return Input.ByteSlice(Types[ref].Name); }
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

 private:
  // Reads the content record of a value kind for printing and JSON.
  Error PrintValueTo(const ast::Value& value, Writer& out) const;
  Error ValueToJSONInto(const ast::Value& value, std::string& out) const;
  bool NamedTypesCompatible(int32_t left, int32_t right) const;
};

// Same as Document().
Document NewDocument();

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_DOCUMENT_H_
