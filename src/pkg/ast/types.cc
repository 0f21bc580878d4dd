// Type references: chains of named, list and non-null records.
#include "pkg/ast/document.h"
#include "pkg/ast/printing.h"

namespace quorb::pkg::ast {

// Stores type references as records in the document's Types array, where each record points by
// index to the one it wraps and -1 ends the chain. Builders append a record and return its index,
// so a chain is built from the name outwards. Bracket and bang positions go to the separate
// TypeMarks array, reached through a record's Marks index. Comparisons walk two chains in step
// down to the names, while the predicates and resolvers unwrap a single chain.
Error Document::PrintType(int32_t ref, Writer& out) const { return PrintTypeWith(*this, ref, out); }

// Text is appended after what buf already holds: "x: " with the type ID gives "x: ID". On a print
// error the buffer is dropped and only the error comes back.
Expected<std::string> Document::PrintTypeBytes(int32_t ref, std::string buf) const {
  if (buf.capacity() < 24) buf.reserve(24);
  StringWriter w(buf);
  if (Error err = PrintType(ref, w)) return Unexpected(err);
  return buf;
}

int32_t Document::AddType(const ast::Type& type) {
  Types.push_back(type);
  return static_cast<int32_t>(Types.size() - 1);
}

// Expects the name's bytes to be in Input already, since only the reference is stored.
int32_t Document::AddNamedTypeWithPosition(ByteSliceReference name, const ast::Position& position) {
  ast::Type t;
  t.TypeKind = TypeKindNamed;
  t.Name = name;
  t.Position = position;
  t.OfType = -1;
  return AddType(t);
}

int32_t Document::AddNamedType(std::string_view name) {
  ast::Type t;
  t.TypeKind = TypeKindNamed;
  // The record holds a reference into Input rather than the text, so the bytes have to be appended
  // first.
  t.Name = Input.AppendInputBytes(name);
  t.OfType = -1;
  return AddType(t);
}

int32_t Document::AddListType(int32_t element_ref) {
  ast::Type t;
  t.TypeKind = TypeKindList;
  t.OfType = element_ref;
  return AddType(t);
}

int32_t Document::AddListTypeWithPosition(int32_t element_ref, const ast::Position& open, const ast::Position& close) {
  ast::Type t;
  t.TypeKind = TypeKindList;
  t.OfType = element_ref;
  t.Position = open;
  const int32_t ref = AddType(t);
  // Needs the ref, so it has to follow AddType; Marks is written on the stored record, not on the
  // local t.
  SetTypeMarks(ref, open, close);
  return ref;
}

void Document::SetTypeMarks(int32_t ref, const ast::Position& open, const ast::Position& close) {
  // The size before the push is the index of the new entry: with two entries stored, Marks becomes
  // 2. Pushing first would make it one too high.
  Types[ref].Marks = static_cast<int32_t>(TypeMarks.size());
  TypeMarks.push_back(ast::TypeMarks{open, close});
}

namespace {

// The marks of type `ref` of `doc`, or none.
const ast::TypeMarks* MarksOf(const Document& doc, int32_t ref) {
  // Marks outside the array, negative or too large, counts as having none. The returned pointer
  // leads into TypeMarks, so callers copy the position out at once instead of keeping it across an
  // append.
  const int32_t marks = doc.Types[ref].Marks;
  if (marks < 0 || static_cast<size_t>(marks) >= doc.TypeMarks.size()) return nullptr;
  return &doc.TypeMarks[marks];
}

}  // namespace

// The kind check matters because a non-null record keeps its bang in the same Open field; without
// it, that bang would be returned as an opening bracket.
ast::Position Document::TypeOpen(int32_t ref) const {
  const ast::TypeMarks* m = Types[ref].TypeKind == TypeKindList ? MarksOf(*this, ref) : nullptr;
  return m != nullptr ? m->Open : ast::Position{};
}

ast::Position Document::TypeClose(int32_t ref) const {
  const ast::TypeMarks* m = Types[ref].TypeKind == TypeKindList ? MarksOf(*this, ref) : nullptr;
  return m != nullptr ? m->Close : ast::Position{};
}

// Reads Open, where AddNonNullTypeWithBangPosition puts the bang. Without marks, or for another
// kind, the result is a default position.
ast::Position Document::TypeBang(int32_t ref) const {
  const ast::TypeMarks* m = Types[ref].TypeKind == TypeKindNonNull ? MarksOf(*this, ref) : nullptr;
  return m != nullptr ? m->Open : ast::Position{};
}

int32_t Document::AddNonNullType(int32_t wrapped_ref) {
  ast::Type t;
  t.TypeKind = TypeKindNonNull;
  t.OfType = wrapped_ref;
  // A non-null type starts where its inner type starts, so wrapped_ref must be the index of an
  // existing record.
  t.Position = Types[wrapped_ref].Position;
  return AddType(t);
}

int32_t Document::AddNonNullTypeWithBangPosition(int32_t wrapped_ref, const ast::Position& bang) {
  ast::Type t;
  t.TypeKind = TypeKindNonNull;
  t.OfType = wrapped_ref;
  t.Position = Types[wrapped_ref].Position;
  const int32_t ref = AddType(t);
  SetTypeMarks(ref, bang, ast::Position{});
  return ref;
}

// The name is added first, so its ref is one less than the ref returned.
int32_t Document::AddNonNullNamedType(std::string_view name) { return AddNonNullType(AddNamedType(name)); }

// Compares structure and name bytes, not refs. [A] against [A!] passes the list level, then fails
// on named against non-null.
bool Document::TypesAreEqualDeep(int32_t left, int32_t right) const {
  for (;;) {
    // Two ended chains are unequal as well, so -1 never equals -1.
    if (left == -1 || right == -1) return false;
    if (Types[left].TypeKind != Types[right].TypeKind) return false;
    if (Types[left].TypeKind == TypeKindNamed) return TypeNameBytes(left) == TypeNameBytes(right);
    left = Types[left].OfType;
    right = Types[right].OfType;
  }
}

// Only the innermost names may differ; wrappers must match level by level. [Dog] against [Pet]
// goes on to compare the names, while Dog against Pet! fails at once.
bool Document::TypesAreCompatibleDeep(int32_t left, int32_t right) const {
  for (;;) {
    if (left == -1 || right == -1) return false;
    if (Types[left].TypeKind != Types[right].TypeKind) return false;
    if (Types[left].TypeKind == TypeKindNamed) return NamedTypesCompatible(left, right);
    left = Types[left].OfType;
    right = Types[right].OfType;
  }
}

bool Document::NamedTypesCompatible(int32_t left, int32_t right) const {
  const std::string_view left_name = TypeNameBytes(left);
  const std::string_view right_name = TypeNameBytes(right);
  // Comes before the lookup, so equal names match even when nothing defines them.
  if (left_name == right_name) return true;
  const Node l = Index.FirstNodeByNameBytes(left_name).first;
  const Node r = Index.FirstNodeByNameBytes(right_name).first;
  // Different names of the same kind never match, such as two object types or two interfaces.
  if (l.Kind == r.Kind) return false;
  // The four branches accept either order of the sides, and the object is passed first each time.
  if (l.Kind == NodeKindInterfaceTypeDefinition && r.Kind == NodeKindObjectTypeDefinition) {
    return NodeImplementsInterface(r, l);
  }
  if (l.Kind == NodeKindObjectTypeDefinition && r.Kind == NodeKindInterfaceTypeDefinition) {
    return NodeImplementsInterface(l, r);
  }
  if (l.Kind == NodeKindUnionTypeDefinition && r.Kind == NodeKindObjectTypeDefinition) {
    return NodeIsUnionMember(r, l);
  }
  if (l.Kind == NodeKindObjectTypeDefinition && r.Kind == NodeKindUnionTypeDefinition) {
    return NodeIsUnionMember(l, r);
  }
  return false;
}

namespace {

// Unwraps non-null records; the named type's first node in `definitions`,
// or NodeKindUnknown for a list or an unknown name.
NodeKind NamedDefinitionKind(const Document& doc, int32_t ref, const Document& definitions) {
  while (ref != -1 && doc.Types[ref].TypeKind == TypeKindNonNull) ref = doc.Types[ref].OfType;
  if (ref == -1 || doc.Types[ref].TypeKind != TypeKindNamed) return NodeKindUnknown;
  // A ref is only valid in doc, so the name's bytes carry the search over to the other document's
  // index.
  return definitions.Index.FirstNodeByNameBytes(doc.TypeNameBytes(ref)).first.Kind;
}

}  // namespace

// ID! counts as a scalar when definitions has one named ID, but [ID] does not.
bool Document::TypeIsScalar(int32_t ref, const Document& definitions) const {
  return NamedDefinitionKind(*this, ref, definitions) == NodeKindScalarTypeDefinition;
}

bool Document::TypeIsEnum(int32_t ref, const Document& definitions) const {
  return NamedDefinitionKind(*this, ref, definitions) == NodeKindEnumTypeDefinition;
}

// Looks through non-null wrappers only: [Int]! is a list, Int! is not, and -1 gives false.
bool Document::TypeIsList(int32_t ref) const {
  while (ref != -1) {
    switch (Types[ref].TypeKind) {
      case TypeKindList:
        return true;
      case TypeKindNonNull:
        ref = Types[ref].OfType;
        break;
      default:
        return false;
    }
  }
  return false;
}

// The ref passed in must be valid, as its record is read before any check for -1. For [String!]!
// stored as 0 to 3, the walk goes 3, 2, 1, 0.
int32_t Document::ResolveUnderlyingType(int32_t ref) const {
  // A well-built chain ends in a named type; stop at a broken link rather
  // than read outside the array.
  while (Types[ref].TypeKind != TypeKindNamed && Types[ref].OfType != -1) ref = Types[ref].OfType;
  return ref;
}

// Like ResolveUnderlyingType but stops at the outermost list, so the same [String!]! gives 2
// instead of 0.
int32_t Document::ResolveListOrNameType(int32_t ref) const {
  while (Types[ref].TypeKind != TypeKindNamed && Types[ref].TypeKind != TypeKindList && Types[ref].OfType != -1) {
    ref = Types[ref].OfType;
  }
  return ref;
}

}  // namespace quorb::pkg::ast
