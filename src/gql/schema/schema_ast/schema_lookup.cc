/*
 * Flattens a schema document's object types, interfaces and their fields into two hash tables with
 * linear probing. The constructor counts first, so that the name block and both tables get their
 * final size, then numbers the type names, then the types that fields name, and only then fills in
 * the field entries. Neither table is ever rehashed, so the counting pass must allow for at least
 * as much as the later passes add.
 */
#include "gql/schema/schema_ast/schema_lookup.h"

namespace quorb::gql::schema::schema_ast {

namespace {

// log2 of the size of a table for `entries` keys: at least 16 slots, at
// most half full.
unsigned TableBits(size_t entries) {
  // For example, 8 entries stay at 16 slots, while 9 need 32, since 2 * 9 is more than 16. The
  // free half also ends every probe: in a full table, the search for an absent name would loop
  // forever.
  unsigned bits = 4;
  while ((size_t{1} << bits) < 2 * entries) ++bits;
  return bits;
}

}  // namespace

SchemaLookup::SchemaLookup(const SchemaDocument& doc) : doc_(&doc) {
  size_t name_bytes = 0;
  size_t field_count = 0;
  const auto count = [&](const FieldMap& fields) {
    for (const auto& [key, field] : fields) {
      if (!field) continue;
      // An upper bound: NumberType keeps a type's name only the first time it meets it, but the
      // name is counted here for each field.
      name_bytes += key.size() + field->Type.Name().size();
      ++field_count;
    }
  };
  for (const auto& [key, type] : doc.Types) {
    name_bytes += key.size();
    if (type) count(type->Fields);
  }
  for (const auto& [key, iface] : doc.Interfaces) {
    name_bytes += key.size();
    if (iface) count(iface->Fields);
  }
  // The block must not be reallocated later, because the entries hold views into it.
  names_ = std::make_unique<char[]>(name_bytes + 1);

  // Each field may name a type of its own.
  const size_t type_names = doc.Types.size() + doc.Interfaces.size() + field_count;
  types_.reserve(type_names);
  const unsigned type_bits = TableBits(type_names);
  type_slots_.assign(size_t{1} << type_bits, Slot{});
  type_mask_ = type_slots_.size() - 1;
  // A slot index is the top bits of the hash: with 16 slots the shift is 60, which leaves 0 to 15.
  type_shift_ = 64 - type_bits;
  for (const auto& [key, type] : doc.Types) {
    // A key whose node is null still gets a number, with a null Object.
    const int32_t id = NumberType(key);
    types_[static_cast<size_t>(id)].Object = type.get();
    held_.push_back(type);
  }
  for (const auto& [key, iface] : doc.Interfaces) {
    const int32_t id = NumberType(key);
    // A name that is also an object type already has its number, so one entry ends up with both
    // pointers.
    types_[static_cast<size_t>(id)].Interface = iface.get();
    held_.push_back(iface);
  }

  const unsigned field_bits = TableBits(field_count);
  field_slots_.assign(size_t{1} << field_bits, Slot{});
  mask_ = field_slots_.size() - 1;
  shift_ = 64 - field_bits;
  fields_.reserve(field_count);
  // Fields number the types they name after the object types and
  // interfaces, so that every field's type is numbered before its entry is
  // read.
  const size_t owners = types_.size();
  // NumberType appends to types_ during this loop, hence the bound taken beforehand. The `fields`
  // pointers lead into the nodes and not into types_, so they survive its growth.
  for (size_t id = 0; id < owners; ++id) {
    for (const auto* fields : {types_[id].Object != nullptr ? &types_[id].Object->Fields : nullptr,
                               types_[id].Interface != nullptr ? &types_[id].Interface->Fields : nullptr}) {
      if (fields == nullptr) continue;
      for (const auto& [key, field] : *fields) {
        if (field) NumberType(field->Type.Name());
      }
    }
  }
  for (size_t id = 0; id < owners; ++id) {
    if (const schema_ast::Type* object = types_[id].Object) AddFields(static_cast<int32_t>(id), 0, object->Fields);
    if (const schema_ast::Interface* iface = types_[id].Interface) {
      AddFields(static_cast<int32_t>(id), 1, iface->Fields);
    }
  }
}

int32_t SchemaLookup::NumberType(std::string_view name) {
  const int32_t found = TypeId(name);
  if (found >= 0) return found;
  const auto id = static_cast<int32_t>(types_.size());
  types_.push_back(TypeEntry{Keep(name), nullptr, nullptr});
  const uint64_t h = NameHash(name);
  size_t i = h >> type_shift_;
  while (type_slots_[i].entry != 0) i = (i + 1) & type_mask_;
  type_slots_[i] = Slot{h, static_cast<uint32_t>(id) + 1};
  return id;
}

int32_t SchemaLookup::TypeId(std::string_view name) const {
  const uint64_t h = NameHash(name);
  for (size_t i = h >> type_shift_;; i = (i + 1) & type_mask_) {
    const Slot& s = type_slots_[i];
    if (s.entry == 0) return -1;
    // Comparing the stored hash first leaves the name comparison to slots where all 64 bits agree.
    if (s.hash == h && pkg::gqltext::SameName(types_[s.entry - 1].Name, name)) return static_cast<int32_t>(s.entry - 1);
  }
}

void SchemaLookup::AddFields(int32_t type_id, uint32_t kind, const FieldMap& fields) {
  for (const auto& [key, field] : fields) {
    if (!field) continue;  // the collection answers null for it, as for an absent name
    Entry e;
    e.name = Keep(key);
    e.owner = type_id;
    e.kind = kind;
    e.field.Definition = field.get();
    // Not -1, since the constructor has numbered this name before; the index into types_ below
    // relies on it.
    e.field.TypeId = TypeId(field->Type.Name());
    const TypeEntry& type = types_[static_cast<size_t>(e.field.TypeId)];
    e.field.TypeName = type.Name;
    if (type.Object != nullptr) e.field.ObjectId = e.field.TypeId;
    fields_.push_back(e);
    held_.push_back(field);
    const uint64_t h = FieldHash(type_id, kind, NameHash(key));
    size_t i = h >> shift_;
    while (field_slots_[i].entry != 0) i = (i + 1) & mask_;
    // After the push, the size is the new entry's index plus one, which is the form a slot holds.
    field_slots_[i] = Slot{h, static_cast<uint32_t>(fields_.size())};
  }
}

std::string_view SchemaLookup::Keep(std::string_view text) {
  char* at = names_.get() + names_used_;
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  names_used_ += text.size();
  return std::string_view(at, text.size());
}

}  // namespace quorb::gql::schema::schema_ast
