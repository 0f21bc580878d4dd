// Lookups of a finished schema document for the request path: type names
// numbered densely (object types, interfaces and the named type of every
// field), and the fields of object types and interfaces by type number and
// name, each with its named type already resolved.
//
// The keyed collections of a `SchemaDocument` answer the same questions
// through `std::unordered_map<std::string, …>`: a full hash of the name
// and a node walk per question. A request's analysis asks several per
// field, so the schema builder makes one `SchemaLookup` when a schema
// record is finished (`SchemaDocument::Lookup`) and every request reads
// it: a name is hashed a word at a time and found in one flat table.
//
// A lookup answers exactly as the collections did when it was built (the
// collections' keys, not the nodes' names). It belongs to the document it
// was built for (`BuiltFor`): a copy of the document carries the original's
// lookup, which then does not answer for it. It keeps its own copy of every
// name and keeps the nodes it points to alive, so a document changed after
// the build (which a published one never is) gets stale answers, never
// dangling ones.
//
// Thread safety: immutable once built; any number of threads may read it.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_AST_SCHEMA_LOOKUP_H_
#define QUORB_GQL_SCHEMA_SCHEMA_AST_SCHEMA_LOOKUP_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "gql/schema/schema_ast/schema_ast.h"
#include "pkg/gqltext/gqltext.h"

namespace quorb::gql::schema::schema_ast {

class SchemaLookup {
 public:
  // A type name: an object type, an interface, both, or neither (another
  // kind of type, or one the document lacks, named by a field).
  struct TypeEntry {
    std::string_view Name;  // the lookup's own copy
    const schema_ast::Type* Object = nullptr;
    const schema_ast::Interface* Interface = nullptr;
  };

  // A field of an object type or interface.
  struct FieldEntry {
    const Field* Definition = nullptr;
    std::string_view TypeName;  // Definition->Type.Name(), the lookup's own copy
    int32_t TypeId = -1;        // of TypeName (always one)
    int32_t ObjectId = -1;      // TypeId when an object type has that name, else -1
  };

  explicit SchemaLookup(const SchemaDocument& doc);
  SchemaLookup(const SchemaLookup&) = delete;
  SchemaLookup& operator=(const SchemaLookup&) = delete;

  // Whether this lookup answers for `doc` (it was built for that document).
  bool BuiltFor(const SchemaDocument& doc) const { return &doc == doc_; }

  // The number of the type name `name`; -1 when the lookup does not know
  // it (no object type, interface or field's type has that name).
  int32_t TypeId(std::string_view name) const;
  const TypeEntry& Type(int32_t id) const { return types_[static_cast<size_t>(id)]; }
  // Type numbers run from 0 to TypeCount() - 1.
  int32_t TypeCount() const { return static_cast<int32_t>(types_.size()); }

  // The field `name` of the object type (or interface) numbered `type_id`
  // (0 <= type_id); null when it has none of that name or there is no such
  // object type (interface).
  const FieldEntry* ObjectField(int32_t type_id, std::string_view name) const {
    return Find(type_id, 0, name, NameHash(name));
  }
  const FieldEntry* InterfaceField(int32_t type_id, std::string_view name) const {
    return Find(type_id, 1, name, NameHash(name));
  }
  // The same with `name_hash`, the name's `NameHash`, for callers that
  // hash a name once for several lookups.
  const FieldEntry* ObjectField(int32_t type_id, std::string_view name, uint64_t name_hash) const {
    return Find(type_id, 0, name, name_hash);
  }
  const FieldEntry* InterfaceField(int32_t type_id, std::string_view name, uint64_t name_hash) const {
    return Find(type_id, 1, name, name_hash);
  }

  // A hash of the name's bytes, read eight at a time.
  static uint64_t NameHash(std::string_view name) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const char* p = name.data();
    size_t n = name.size();
    uint64_t h = n * kMul;
    uint64_t w = 0;
    while (n > 8) {
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w = (static_cast<uint64_t>(b) << 32) | a;
    } else if (n > 0) {
      w = static_cast<uint64_t>(static_cast<uint8_t>(p[0])) |
          (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) |
          (static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16);
    } else {
      w = 0;
    }
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
  }

 private:
  struct Slot {
    uint64_t hash = 0;   // of the owner and the name
    uint32_t entry = 0;  // index into the entries + 1; 0: a free slot
  };

  const FieldEntry* Find(int32_t type_id, uint32_t kind, std::string_view name, uint64_t name_hash) const {
    const uint64_t h = FieldHash(type_id, kind, name_hash);
    for (size_t i = h >> shift_;; i = (i + 1) & mask_) {
      const Slot& s = field_slots_[i];
      if (s.entry == 0) return nullptr;
      if (s.hash != h) continue;
      const Entry& e = fields_[s.entry - 1];
      if (e.owner == type_id && e.kind == kind && pkg::gqltext::SameName(e.name, name)) return &e.field;
    }
  }
  static uint64_t FieldHash(int32_t type_id, uint32_t kind, uint64_t name_hash) {
    const uint64_t owner = (static_cast<uint64_t>(static_cast<uint32_t>(type_id)) << 1) | kind;
    return (name_hash ^ (owner * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
  }

  struct Entry {
    std::string_view name;  // the collection's key (the lookup's own copy)
    int32_t owner = -1;
    uint32_t kind = 0;  // 0: object type, 1: interface
    FieldEntry field;
  };

  // The number of `name`, numbered now when it has none.
  int32_t NumberType(std::string_view name);
  void AddFields(int32_t type_id, uint32_t kind, const FieldMap& fields);
  std::string_view Keep(std::string_view text);

  const SchemaDocument* doc_;
  std::vector<TypeEntry> types_;
  std::vector<Slot> type_slots_;  // hash: NameHash of the name; entry: type number + 1
  std::vector<Entry> fields_;
  std::vector<Slot> field_slots_;  // power-of-two size, at most half full (both tables)
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t type_mask_ = 0;
  unsigned type_shift_ = 64;
  // The names, in one block sized before the first is kept.
  std::unique_ptr<char[]> names_;
  size_t names_used_ = 0;
  // What the entries point to, kept alive with the lookup.
  std::vector<std::shared_ptr<const void>> held_;
};

}  // namespace quorb::gql::schema::schema_ast

#endif  // QUORB_GQL_SCHEMA_SCHEMA_AST_SCHEMA_LOOKUP_H_
