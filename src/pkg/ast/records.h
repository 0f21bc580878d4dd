// The node records of a document.
//
// Every record is a plain value that sits in one of the document's arrays
// and refers to other records by refs (int32_t, -1 for none), to child lists
// by `RefList` handles into the document's ref pool, and to text by byte
// ranges into the document's input. A record means something only inside
// its own document.
//
// Executable records keep the positions that errors and walks read (of
// names, fields, values and definitions), not those of the punctuation
// between them (parentheses, brackets, braces, colons, `@`, `$`, `=`):
// nothing reads those, and a large document holds millions of records, so
// that each position left out is 16 bytes less a record. For the same
// reason fields and values keep where they start as a 4-byte offset into
// the input rather than a line and column range.
#ifndef QUORB_PKG_AST_RECORDS_H_
#define QUORB_PKG_AST_RECORDS_H_

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pkg/ast/input.h"
#include "pkg/ast/kinds.h"
#include "pkg/ast/refs.h"

namespace quorb::pkg::ast {

// ---- Descriptions -------------------------------------------------------

// The documentation string of a type-system definition.
struct Description {
  bool IsDefined = false;
  bool IsBlockString = false;
  ast::ByteSliceReference Content;
  ast::Position Position;
};

// ---- Values -------------------------------------------------------------

// An input value: its kind, a ref into the content array of that kind and
// where its text starts. A query may hold a value every few bytes (a list
// item is one), so the start is a byte offset into the document's input
// rather than a line and column range: a value is 12 bytes rather than 24.
// Start is the offset of the value's first byte (the minus sign of a
// negative number, the `$` of a variable, the first opening quote of a
// string); 0 for a value built rather than parsed and for a list, whose
// start the parser does not keep (no value's text starts a document).
struct Value {
  ast::ValueKind Kind = static_cast<ValueKind>(0);
  int32_t Ref = 0;
  uint32_t Start = 0;
};
static_assert(sizeof(Value) == 12);

struct StringValue {
  bool BlockString = false;
  ast::ByteSliceReference Content;  // escapes as written
};

// A number's text without its sign, and whether a minus sign stands before
// it, in 8 bytes rather than 12: the sign takes the top bit of the text's
// length (a list of numbers holds one record every few bytes of a query).
// A text of 2^31 bytes or more cannot be held (std::length_error).
class SignedNumber {
 public:
  SignedNumber() = default;
  SignedNumber(bool negative, ast::ByteSliceReference raw) {
    SetRaw(raw);
    negative_ = negative ? 1 : 0;
  }

  bool Negative() const { return negative_ != 0; }
  ast::ByteSliceReference Raw() const { return ast::ByteSliceReference{start_, start_ + length_}; }
  void SetNegative(bool negative) { negative_ = negative ? 1 : 0; }
  void SetRaw(ast::ByteSliceReference raw) {
    const uint32_t length = raw.End - raw.Start;
    if (raw.End < raw.Start || length >= kMaxLength) throw std::length_error("number text of 2^31 bytes or more");
    start_ = raw.Start;
    length_ = length;
  }

 private:
  static constexpr uint32_t kMaxLength = uint32_t{1} << 31;
  uint32_t start_ = 0;
  uint32_t length_ : 31 = 0;
  uint32_t negative_ : 1 = 0;
};
static_assert(sizeof(SignedNumber) == 8);

struct IntValue : SignedNumber {
  using SignedNumber::SignedNumber;
};

struct FloatValue : SignedNumber {
  using SignedNumber::SignedNumber;
};

struct EnumValue {
  ast::ByteSliceReference Name;
};

struct VariableValue {
  ast::ByteSliceReference Name;  // without "$"
};

struct ListValue {
  ast::RefList Refs;  // into Values
};

struct ObjectValue {
  ast::Position LBRACE;
  ast::RefList Refs;  // into ObjectFields
  ast::Position RBRACE;
};

struct ObjectField {
  ast::ByteSliceReference Name;
  ast::Position Colon;
  ast::Value Value;
  ast::Position Position;
};

struct DefaultValue {
  bool IsDefined = false;
  ast::Value Value;
};

// ---- Types --------------------------------------------------------------

// One link of a type reference chain. The positions of a wrapping type's
// punctuation, which nothing but tests reads, stand beside the types
// (TypeMarks): a variable definition's named type, the usual link, is 36
// bytes rather than 80.
struct Type {
  ast::TypeKind TypeKind = static_cast<ast::TypeKind>(0);
  ast::ByteSliceReference Name;
  ast::Position Position;
  int32_t OfType = -1;
  int32_t Marks = -1;  // into TypeMarks; -1 for none
};

// The punctuation of a list type ("[" and "]") or of a non-null type ("!"
// as Open, Close unset) that was built with its positions.
struct TypeMarks {
  ast::Position Open;
  ast::Position Close;
};

// ---- Lists held by records ----------------------------------------------

struct TypeList {
  ast::RefList Refs;  // into Types
};

class Document;

struct DirectiveList {
  ast::RefList Refs;  // into Directives

  // Whether a directive of the list has exactly this name.
  bool HasDirectiveByName(const Document& doc, std::string_view name) const;
  // Removes the first directive of that name from the list (later entries
  // move up); the owning node's HasDirectives flag is not touched.
  void RemoveDirectiveByName(Document& doc, std::string_view name);
};

struct ArgumentList {
  ast::RefList Refs;  // into Arguments
};

struct FieldDefinitionList {
  ast::Position LBRACE;
  ast::RefList Refs;  // into FieldDefinitions
  ast::Position RBRACE;
};

struct InputValueDefinitionList {
  ast::Position LPAREN;
  ast::RefList Refs;  // into InputValueDefinitions
  ast::Position RPAREN;
};

struct EnumValueDefinitionList {
  ast::Position LBRACE;
  ast::RefList Refs;  // into EnumValueDefinitions
  ast::Position RBRACE;
};

// Without the positions of its parentheses, which nothing reads: a
// document may hold an operation every few dozen bytes.
struct VariableDefinitionList {
  ast::RefList Refs;  // into VariableDefinitions
};

struct RootOperationTypeDefinitionList {
  ast::Position LBrace;
  ast::RefList Refs;  // into RootOperationTypeDefinitions
  ast::Position RBrace;
};

// ---- Arguments and directives -------------------------------------------

// No position of its own: nothing reads where an argument's name stands
// (its value keeps where it starts), and a query may hold an argument every
// few bytes, so the record is its name and its value, 20 bytes.
struct Argument {
  ast::ByteSliceReference Name;
  ast::Value Value;
};
static_assert(sizeof(Argument) == 20);

// A directive's argument list, which most directives of a query lack,
// stands beside the directives (DirectiveArguments, by
// Directive::Arguments): a directive is 16 bytes rather than 28. The
// document reads and sets it (Document::DirectiveArgumentRefs,
// SetDirectiveArgumentRefs); a directive that sets its list takes an entry
// of its own, so that a copy of a record never shares the list it changes.
struct Directive {
  ast::ByteSliceReference Name;
  int32_t Arguments = -1;  // into DirectiveArguments; -1 while the directive has none
  bool HasArguments = false;
};
static_assert(sizeof(Directive) == 16);

// ---- Directive definitions and locations ---------------------------------

// The values index a DirectiveLocations set: DO NOT CHANGE THESE VALUES.
enum DirectiveLocation : int32_t {
  DirectiveLocationUnknown = 0,
  ExecutableDirectiveLocationQuery = 1,
  ExecutableDirectiveLocationMutation = 2,
  ExecutableDirectiveLocationSubscription = 3,
  ExecutableDirectiveLocationField = 4,
  ExecutableDirectiveLocationFragmentDefinition = 5,
  ExecutableDirectiveLocationFragmentSpread = 6,
  ExecutableDirectiveLocationInlineFragment = 7,
  ExecutableDirectiveLocationVariableDefinition = 8,
  TypeSystemDirectiveLocationSchema = 9,
  TypeSystemDirectiveLocationScalar = 10,
  TypeSystemDirectiveLocationObject = 11,
  TypeSystemDirectiveLocationFieldDefinition = 12,
  TypeSystemDirectiveLocationArgumentDefinition = 13,
  TypeSystemDirectiveLocationInterface = 14,
  TypeSystemDirectiveLocationUnion = 15,
  TypeSystemDirectiveLocationEnum = 16,
  TypeSystemDirectiveLocationEnumValue = 17,
  TypeSystemDirectiveLocationInputObject = 18,
  TypeSystemDirectiveLocationInputFieldDefinition = 19,
};

// "ExecutableDirectiveLocationField" ...; "DirectiveLocation(<n>)" outside 0..19.
std::string String(DirectiveLocation l);
// The literal of the schema language ("FIELD"); empty for 0 and outside 1..19.
std::string_view LiteralBytes(DirectiveLocation l);
inline std::string_view LiteralString(DirectiveLocation l) { return LiteralBytes(l); }

// Walks the locations of a set in ascending order: while `Next()`, use
// `Value()`.
class DirectiveLocationIterable {
 public:
  explicit DirectiveLocationIterable(const std::array<bool, 20>& locations) : locations_(locations) {}
  bool Next();
  DirectiveLocation Value() const { return static_cast<DirectiveLocation>(current_); }

 private:
  std::array<bool, 20> locations_;
  int64_t current_ = 0;
};

// A set of directive locations, held inline.
struct DirectiveLocations {
  std::array<bool, 20> locations{};

  bool Get(DirectiveLocation l) const { return locations[static_cast<size_t>(l)]; }
  void Set(DirectiveLocation l) { locations[static_cast<size_t>(l)] = true; }
  void Unset(DirectiveLocation l) { locations[static_cast<size_t>(l)] = false; }
  // Adds the location whose literal equals `literal` exactly; any other text
  // gives the error "invalid directive location: <text>" and no change.
  Error SetFromRaw(std::string_view literal);
  DirectiveLocationIterable Iterable() const { return DirectiveLocationIterable(locations); }
};

struct Repeatable {
  bool IsRepeatable = false;
  ast::Position Position;
};

struct DirectiveDefinition {
  ast::Description Description;
  ast::Position DirectiveLiteral;
  ast::Position At;
  ast::ByteSliceReference Name;
  bool HasArgumentsDefinitions = false;
  ast::InputValueDefinitionList ArgumentsDefinition;
  ast::Position On;
  ast::DirectiveLocations DirectiveLocations;
  ast::Repeatable Repeatable;
};

// ---- Type system definitions --------------------------------------------

struct SchemaDefinition {
  ast::Position SchemaLiteral;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
  ast::RootOperationTypeDefinitionList RootOperationTypeDefinitions;
};

struct SchemaExtension {
  ast::Position ExtendLiteral;
  ast::SchemaDefinition SchemaDefinition;
};

struct RootOperationTypeDefinition {
  ast::OperationType OperationType = OperationTypeUnknown;
  ast::Position Colon;
  ast::Type NamedType;
};

struct ObjectTypeDefinition {
  ast::Description Description;
  ast::Position TypeLiteral;
  ast::ByteSliceReference Name;
  ast::TypeList ImplementsInterfaces;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
  bool HasFieldDefinitions = false;
  ast::FieldDefinitionList FieldsDefinition;
};

struct ObjectTypeExtension {
  ast::Position ExtendLiteral;
  ast::ObjectTypeDefinition ObjectTypeDefinition;
};

struct InterfaceTypeDefinition {
  ast::Description Description;
  ast::Position InterfaceLiteral;
  ast::ByteSliceReference Name;
  ast::TypeList ImplementsInterfaces;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
  bool HasFieldDefinitions = false;
  ast::FieldDefinitionList FieldsDefinition;
};

struct InterfaceTypeExtension {
  ast::Position ExtendLiteral;
  ast::InterfaceTypeDefinition InterfaceTypeDefinition;
};

struct UnionTypeDefinition {
  ast::Description Description;
  ast::Position UnionLiteral;
  ast::ByteSliceReference Name;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
  ast::Position Equals;
  bool HasUnionMemberTypes = false;
  ast::TypeList UnionMemberTypes;
  bool HasFieldDefinitions = false;
  ast::FieldDefinitionList FieldsDefinition;
};

struct UnionTypeExtension {
  ast::Position ExtendLiteral;
  ast::UnionTypeDefinition UnionTypeDefinition;
};

struct FieldDefinition {
  ast::Description Description;
  ast::ByteSliceReference Name;
  bool HasArgumentsDefinitions = false;
  ast::InputValueDefinitionList ArgumentsDefinition;
  ast::Position Colon;
  int32_t Type = -1;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
};

struct InputValueDefinition {
  ast::Description Description;
  ast::ByteSliceReference Name;
  ast::Position Colon;
  int32_t Type = -1;
  ast::DefaultValue DefaultValue;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
};

struct InputObjectTypeDefinition {
  ast::Description Description;
  ast::Position InputLiteral;
  ast::ByteSliceReference Name;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
  bool HasInputFieldsDefinition = false;
  ast::InputValueDefinitionList InputFieldsDefinition;
};

struct InputObjectTypeExtension {
  ast::Position ExtendLiteral;
  ast::InputObjectTypeDefinition InputObjectTypeDefinition;
};

struct ScalarTypeDefinition {
  ast::Description Description;
  ast::Position ScalarLiteral;
  ast::ByteSliceReference Name;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
};

struct ScalarTypeExtension {
  ast::Position ExtendLiteral;
  ast::ScalarTypeDefinition ScalarTypeDefinition;
};

struct EnumTypeDefinition {
  ast::Description Description;
  ast::Position EnumLiteral;
  ast::ByteSliceReference Name;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
  bool HasEnumValuesDefinition = false;
  ast::EnumValueDefinitionList EnumValuesDefinition;
};

struct EnumTypeExtension {
  ast::Position ExtendLiteral;
  ast::EnumTypeDefinition EnumTypeDefinition;
};

struct EnumValueDefinition {
  ast::Description Description;
  ast::ByteSliceReference EnumValue;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
};

// ---- Executable definitions ---------------------------------------------

// Without the position of its keyword, which nothing reads (errors take
// theirs from tokens), and with its flags side by side: a document may hold
// an operation every few dozen bytes, and one is 52 bytes rather than 76.
struct OperationDefinition {
  ast::OperationType OperationType = OperationTypeUnknown;
  bool HasVariableDefinitions = false;
  bool HasDirectives = false;
  bool HasSelections = false;
  ast::ByteSliceReference Name;
  ast::VariableDefinitionList VariableDefinitions;
  ast::DirectiveList Directives;
  int32_t SelectionSet = -1;
};
static_assert(sizeof(OperationDefinition) == 52);

// A variable definition's directive list, which most definitions lack,
// stands beside the definitions (VariableDefinitionDirectives, by
// VariableDefinition::Directives): a definition is 40 bytes rather than 52.
// The document reads and sets it (Document::VariableDefinitionDirectiveRefs,
// SetVariableDefinitionDirectiveRefs); a definition that sets its list takes
// an entry of its own, so that a copy of a record never shares the list it
// changes.
struct VariableDefinition {
  ast::Value VariableValue;
  int32_t Type = -1;
  ast::DefaultValue DefaultValue;
  int32_t Directives = -1;  // into VariableDefinitionDirectives; -1 while the definition has none
  bool HasDirectives = false;
};
static_assert(sizeof(VariableDefinition) == 40);

struct Selection {
  ast::SelectionKind Kind = static_cast<SelectionKind>(0);
  int32_t Ref = -1;
};

struct SelectionSet {
  ast::RefList SelectionRefs;  // into Selections
};

struct Alias {
  bool IsDefined = false;
  ast::ByteSliceReference Name;
};

// A field's argument and directive lists, which most fields of a query
// lack, stand beside the fields (FieldLists, by Field::Lists), and where the
// field starts is a byte offset rather than a line and column range: a
// field is 36 bytes rather than 76. The document reads and sets the lists
// (Document::FieldArgumentRefs, SetFieldArgumentRefs, ...); a field that
// sets a list takes an entry of its own, so that a copy of a record never
// shares the lists it changes. The flags stand together at the end, so that
// they share one word.
struct Field {
  ast::Alias Alias;
  ast::ByteSliceReference Name;
  int32_t SelectionSet = -1;
  int32_t Lists = -1;  // into FieldLists; -1 while the field has neither list
  uint32_t Start = 0;  // the offset of its first byte (the alias, or else the name); 0 when built
  bool HasArguments = false;
  bool HasDirectives = false;
  bool HasSelections = false;
};
static_assert(sizeof(Field) == 36);

// The lists of a field that has arguments or directives (Field::Lists).
struct FieldLists {
  ast::ArgumentList Arguments;
  ast::DirectiveList Directives;
};

// A field of an operation document as a walk against a schema document
// resolved it: the type it was selected on, its name there, the schema's
// field definition and the schema node of that definition's named type.
// One per field of a large query: 24 bytes, the two node kinds standing in
// a byte each (every kind is below 256).
struct ResolvedField {
  ResolvedField() = default;
  ResolvedField(ast::Node declaring, ast::ByteSliceReference name, int32_t field_definition, ast::Node type)
      : Name(name),
        FieldDefinition(field_definition),
        DeclaringRef(declaring.Ref),
        TypeRef(type.Ref),
        DeclaringKind(static_cast<uint8_t>(declaring.Kind)),
        TypeKind(static_cast<uint8_t>(type.Kind)) {}

  ast::Node Declaring() const { return ast::Node{static_cast<ast::NodeKind>(DeclaringKind), DeclaringRef}; }
  ast::Node Type() const { return ast::Node{static_cast<ast::NodeKind>(TypeKind), TypeRef}; }

  ast::ByteSliceReference Name;
  int32_t FieldDefinition = -1;  // -1: nothing recorded
  int32_t DeclaringRef = ast::InvalidNode.Ref;
  int32_t TypeRef = ast::InvalidNode.Ref;
  uint8_t DeclaringKind = static_cast<uint8_t>(ast::InvalidNode.Kind);
  uint8_t TypeKind = static_cast<uint8_t>(ast::InvalidNode.Kind);
};

namespace resolved_field_detail {
#define QUORB_AST_KIND_VALUE(member, value, ...) value,
inline constexpr int32_t kNodeKindValues[] = {QUORB_AST_NODE_KINDS(QUORB_AST_KIND_VALUE)};
#undef QUORB_AST_KIND_VALUE
constexpr bool EveryNodeKindFitsAByte() {
  for (const int32_t v : kNodeKindValues) {
    if (v < 0 || v > 255) return false;
  }
  return true;
}
}  // namespace resolved_field_detail
static_assert(resolved_field_detail::EveryNodeKindFitsAByte());
static_assert(sizeof(ResolvedField) == 24);

struct TypeCondition {
  ast::Position On;
  int32_t Type = -1;  // -1 when there is no type condition
};

struct FragmentDefinition {
  ast::Position FragmentLiteral;
  ast::ByteSliceReference Name;
  ast::TypeCondition TypeCondition;
  ast::DirectiveList Directives;
  int32_t SelectionSet = -1;
  bool HasSelections = false;
};

struct FragmentSpread {
  ast::Position Spread;
  ast::ByteSliceReference FragmentName;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
};

struct InlineFragment {
  ast::Position Spread;
  ast::TypeCondition TypeCondition;
  bool HasDirectives = false;
  ast::DirectiveList Directives;
  int32_t SelectionSet = -1;
  bool HasSelections = false;
};

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_RECORDS_H_
