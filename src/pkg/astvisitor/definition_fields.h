// The field definitions of a schema document's types, found by type node and
// field name, each with the schema node of its named type.
//
// The walker looks up every selected field on its declaring type and then
// that field's type by name. `DefinitionFields` answers both with one hash
// probe: it is built once per definition document (for every object,
// interface and union type definition, the first field definition of each
// name, as the document's own lookups find it) and rebuilt when the walker is
// handed another document, the same document after a Reset (its Generation),
// or a document whose arrays, input or merged extensions have changed size
// since the build. Each hit is checked against the document (the
// field definition still exists under that name); a failed check reports the
// index as stale, and the caller falls back to the document's own lookups.
//
// Thread safety: none; it belongs to one walker.
#ifndef QUORB_PKG_ASTVISITOR_DEFINITION_FIELDS_H_
#define QUORB_PKG_ASTVISITOR_DEFINITION_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/ast/document.h"

namespace quorb::pkg::astvisitor {

class DefinitionFields {
 public:
  struct Field {
    int32_t field_definition = -1;
    // The schema node of the field's named type (followed through list and
    // non-null wrappers); InvalidNode when the schema has no such type.
    ast::Node type = ast::InvalidNode;
  };

  enum class Result : uint8_t {
    kFound,    // `*out` holds the field
    kAbsent,   // the type has no field of that name (or has no fields)
    kUnknown,  // not built for this document, or stale: ask the document
  };

  // Builds the index for `definition` unless it is built for it already and
  // the document has kept its shape. Null empties it.
  void Sync(const ast::Document* definition);

  // The field `name` of the type node `type` of `definition`.
  Result Find(const ast::Document* definition, ast::Node type, std::string_view name, Field* out) const;

  // The schema node of the type "String" (what "__typename" resolves to);
  // InvalidNode when the schema lacks it or the index is not built.
  ast::Node TypenameType() const { return typename_type_; }

 private:
  // What has to stay equal for the index to stay valid.
  struct Shape {
    const ast::Document* document = nullptr;
    size_t sizes[13] = {};
    bool operator==(const Shape&) const = default;
  };
  struct Slot {
    uint64_t hash = 0;
    int32_t type_ref = -1;  // -1: free slot
    ast::NodeKind type_kind = ast::NodeKindUnknown;
    Field field;
  };

  static Shape ShapeOf(const ast::Document* document);
  void Insert(const ast::Document& definition, ast::Node type);

  Shape shape_;
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  size_t mask_ = 0;
  ast::Node typename_type_ = ast::InvalidNode;
};

}  // namespace quorb::pkg::astvisitor

#endif  // QUORB_PKG_ASTVISITOR_DEFINITION_FIELDS_H_
