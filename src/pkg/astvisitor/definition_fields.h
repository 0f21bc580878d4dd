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
// The same index answers type names (the type conditions of fragments):
// for the names of the document's type definitions it holds the node the
// document's own index gave at the build.
//
// Cost. A lookup hashes the name's key (its length and at most two 8-byte
// loads, `NameKey`), probes a table at most half full and compares keys in
// the slot; only names longer than 16 bytes are compared byte by byte. The
// check against the document compares the field definition's name range
// with the one seen at the build: the bytes of a document's input never
// change in place (they are only appended, or reset with the document).
//
// Thread safety: none; it belongs to one walker.
#ifndef QUORB_PKG_ASTVISITOR_DEFINITION_FIELDS_H_
#define QUORB_PKG_ASTVISITOR_DEFINITION_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/ast/document.h"

namespace quorb::pkg::astvisitor {

// A name reduced to its length and two words that hold all of its bytes
// when it is at most 16 bytes long (the first and the last eight, loads
// that overlap for shorter names; the middle of a longer name is left out).
// Equal names have equal keys; for names of up to 16 bytes equal keys mean
// equal names.
struct NameKey {
  uint64_t head = 0;
  uint64_t tail = 0;
  size_t length = 0;

  static NameKey Of(std::string_view name) {
    NameKey key;
    const char* p = name.data();
    const size_t n = name.size();
    key.length = n;
    if (n >= 8) {
      std::memcpy(&key.head, p, 8);
      std::memcpy(&key.tail, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      key.head = (static_cast<uint64_t>(b) << 32) | a;
    } else if (n > 0) {
      key.head = static_cast<uint64_t>(static_cast<uint8_t>(p[0])) |
                 (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) |
                 (static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16);
    }
    return key;
  }
  // True when the key holds every byte of its name.
  bool Complete() const { return length <= 16; }
  bool operator==(const NameKey&) const = default;
};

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
  Result Find(const ast::Document* definition, ast::Node type, std::string_view name, Field* out) const {
    if (!BuiltFor(definition)) return Result::kUnknown;
    return FindBuilt(*definition, type, name, out);
  }
  // True when Find answers from the index for `definition` (the document it
  // was last built for, not null, with fields to index).
  bool BuiltFor(const ast::Document* definition) const {
    return definition != nullptr && definition == shape_.document && !slots_.empty();
  }
  // Find for a definition for which BuiltFor holds.
  Result FindBuilt(const ast::Document& definition, ast::Node type, std::string_view name, Field* out) const {
    if (type.Kind != ast::NodeKindObjectTypeDefinition && type.Kind != ast::NodeKindInterfaceTypeDefinition &&
        type.Kind != ast::NodeKindUnionTypeDefinition) {
      return OtherKind(type.Kind);
    }
    const NameKey key = NameKey::Of(name);
    const uint64_t owner = OwnerWord(type, key.length);
    for (size_t i = SlotOf(owner, key); slots_[i].owner != 0; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key_head != key.head || slot.key_tail != key.tail || slot.owner != owner) continue;
      const Result result = Confirm(definition, slot, name, out);
      if (result != Result::kAbsent) return result;
      // A longer name with the same key: probe on.
    }
    return Result::kAbsent;
  }

  // The node the definition's index gives for a type name (the first of
  // its nodes whose kind is not an extension kind), as found at the build,
  // for the names of the document's type definitions; kUnknown for any
  // other name (ask the index) and when not built for `definition`.
  Result FindType(const ast::Document* definition, std::string_view name, ast::Node* out) const {
    if (definition == nullptr || definition != shape_.document || types_.empty()) return Result::kUnknown;
    const NameKey key = NameKey::Of(name);
    const uint64_t length = LengthWord(key.length);
    for (size_t i = TypeSlotOf(length, key); types_[i].length != 0; i = (i + 1) & types_mask_) {
      const TypeSlot& slot = types_[i];
      if (slot.key_head != key.head || slot.key_tail != key.tail || slot.length != length) continue;
      if (name.size() > 16 && definition->Input.ByteSlice(slot.name) != name) continue;
      *out = slot.node;
      return Result::kFound;
    }
    return Result::kUnknown;
  }

  // The schema node of the type "String" (what "__typename" resolves to);
  // InvalidNode when the schema lacks it or the index is not built.
  ast::Node TypenameType() const { return typename_type_; }

  // ---- Fields recorded in the operation document ----------------------------
  //
  // A walk that owns the operation document may record there what its
  // fields resolved to (ast::Document::ResolvedFields), so that the walks
  // after it, also on other threads once the document is shared, read the
  // record instead of probing the index. A record is made against the
  // index's state (StateKey: the definition document, its Generation and
  // sizes, as Sync compares them) and holds only fields found with a known
  // type; it answers for a field while the field keeps its name range and
  // is selected on the same type, which gives the same answer as FindBuilt:
  // a document's input bytes never change in place.

  // The state of the definition the index was built for, as one number;
  // 0 when not built. Indexes built for the same state have the same key.
  uint64_t StateKey() const { return state_key_; }

  // FindBuilt for the field `field` of `doc` (named `name`, selected on
  // `declaring`), from the document's record when one holds. With
  // `record` (which must be `doc` itself, and the caller's alone) a field
  // found with a known type is recorded.
  Result FindField(const ast::Document& definition, const ast::Document& doc, ast::Document* record, int32_t field,
                   ast::Node declaring, std::string_view name, Field* out) const {
    if (Recorded(doc, field, declaring, out)) return Result::kFound;
    const Result result = FindBuilt(definition, declaring, name, out);
    if (record != nullptr && result == Result::kFound) Record(*record, field, declaring, *out);
    return result;
  }
  // The document's record of its field `field` selected on `declaring`;
  // false when none holds.
  bool Recorded(const ast::Document& doc, int32_t field, ast::Node declaring, Field* out) const {
    if (doc.ResolvedAgainst != state_key_ || state_key_ == 0) return false;
    const auto i = static_cast<size_t>(field);
    if (i >= doc.ResolvedFields.size()) return false;
    const ast::ResolvedField& r = doc.ResolvedFields[i];
    if (r.FieldDefinition < 0 || !(r.Declaring() == declaring) || !(r.Name == doc.Fields[i].Name)) return false;
    out->field_definition = r.FieldDefinition;
    out->type = r.Type();
    return true;
  }
  // Records `found`, what FindBuilt answered for the field `field` of
  // `doc` selected on `declaring`; a field without a known type is not
  // recorded.
  void Record(ast::Document& doc, int32_t field, ast::Node declaring, const Field& found) const {
    if (state_key_ == 0 || found.type.Kind == ast::NodeKindUnknown) return;
    if (doc.ResolvedAgainst != state_key_) {
      doc.ResolvedFields.clear();
      doc.ResolvedAgainst = state_key_;
    }
    if (doc.ResolvedFields.size() < doc.Fields.size()) doc.ResolvedFields.resize(doc.Fields.size());
    doc.ResolvedFields[static_cast<size_t>(field)] =
        ast::ResolvedField{declaring, doc.Fields[static_cast<size_t>(field)].Name, found.field_definition, found.type};
  }

 private:
  // What has to stay equal for the index to stay valid.
  struct Shape {
    const ast::Document* document = nullptr;
    size_t sizes[13] = {};
    bool operator==(const Shape&) const = default;
  };
  // The key of a field: its name's key words and, in one word, its type
  // and the name's length (capped; a longer name is compared byte by byte).
  struct Slot {
    uint64_t key_head = 0;
    uint64_t key_tail = 0;
    uint64_t owner = 0;  // 0: free slot
    // The field definition's name range at the build.
    ast::ByteSliceReference name;
    Field field;
  };

  // The type's ref, its kind and the name's length (at most 0xFFFF) in one
  // word; never 0 for the kinds indexed.
  static uint64_t OwnerWord(ast::Node type, size_t length) {
    const uint64_t capped = length < 0xFFFF ? length : 0xFFFF;
    return static_cast<uint64_t>(static_cast<uint32_t>(type.Ref)) |
           (static_cast<uint64_t>(static_cast<uint16_t>(type.Kind)) << 32) | (capped << 48);
  }
  // A type name and the node the index gave for it.
  struct TypeSlot {
    uint64_t key_head = 0;
    uint64_t key_tail = 0;
    uint64_t length = 0;  // LengthWord of the name; 0: free slot
    ast::ByteSliceReference name;
    ast::Node node = ast::InvalidNode;
  };
  static uint64_t LengthWord(size_t length) { return static_cast<uint64_t>(length) + 1; }
  size_t TypeSlotOf(uint64_t length, const NameKey& key) const {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    constexpr uint64_t kMulTail = 0xC2B2AE3D27D4EB4Full;
    const uint64_t tail = key.tail * kMulTail;
    const uint64_t x = key.head ^ ((tail << 32) | (tail >> 32)) ^ (length << 56);
    return static_cast<size_t>((x * kMul) >> types_shift_);
  }
  void InsertType(const ast::Document& definition, ast::ByteSliceReference name_ref);

  static Shape ShapeOf(const ast::Document* document);
  static uint64_t KeyOf(const Shape& shape);
  static Result OtherKind(ast::NodeKind kind);
  // The slot a probe for the key on the type starts at.
  size_t SlotOf(uint64_t owner, const NameKey& key) const {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    constexpr uint64_t kMulTail = 0xC2B2AE3D27D4EB4Full;
    const uint64_t tail = key.tail * kMulTail;
    const uint64_t x = key.head ^ ((tail << 32) | (tail >> 32)) ^ (owner << 8) ^ (owner >> 40);
    return static_cast<size_t>((x * kMul) >> shift_);
  }
  // The check of a slot whose key matched against the document; kAbsent
  // when a name longer than its key differs.
  static Result Confirm(const ast::Document& definition, const Slot& slot, std::string_view name, Field* out) {
    const int32_t field_definition = slot.field.field_definition;
    if (static_cast<size_t>(field_definition) >= definition.FieldDefinitions.size() ||
        !(definition.FieldDefinitions[field_definition].Name == slot.name)) {
      return Result::kUnknown;  // changed in place since the build
    }
    if (name.size() > 16 && definition.Input.ByteSlice(slot.name) != name) return Result::kAbsent;
    *out = slot.field;
    return Result::kFound;
  }
  void Insert(const ast::Document& definition, ast::Node type);

  Shape shape_;
  uint64_t state_key_ = 0;  // StateKey
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  size_t mask_ = 0;
  int shift_ = 64;  // 64 - log2 of the table size
  ast::Node typename_type_ = ast::InvalidNode;
  std::vector<TypeSlot> types_;  // power-of-two size, at most half full
  size_t types_mask_ = 0;
  int types_shift_ = 64;
};

}  // namespace quorb::pkg::astvisitor

#endif  // QUORB_PKG_ASTVISITOR_DEFINITION_FIELDS_H_
