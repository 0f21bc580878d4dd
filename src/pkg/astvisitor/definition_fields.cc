/*
 * Builds the two open-addressing hash tables that the header's lookups probe: one for fields by
 * owning type and name, one for type names. Sync drives the work: it compares the document's shape
 * with the one last built, clears the old state, sizes both tables, and fills them through Insert
 * and InsertType. The state key is set last, once both tables are complete. Names are stored as
 * ranges into the document's input, so the tables are of use only together with that document.
 */
#include "pkg/astvisitor/definition_fields.h"

#include <cstring>

namespace quorb::pkg::astvisitor {

DefinitionFields::Shape DefinitionFields::ShapeOf(const ast::Document* d) {
  Shape shape;
  shape.document = d;
  if (d == nullptr) return shape;
  // RefIndex is widened before 1 is added, so -1 becomes 0 instead of a huge size.
  const size_t sizes[] = {
      d->FieldDefinitions.size(),
      d->Types.size(),
      d->ObjectTypeDefinitions.size(),
      d->InterfaceTypeDefinitions.size(),
      d->UnionTypeDefinitions.size(),
      d->ScalarTypeDefinitions.size(),
      d->EnumTypeDefinitions.size(),
      d->InputObjectTypeDefinitions.size(),
      d->RootNodes.size(),
      d->Input.RawBytes().size(),
      static_cast<size_t>(static_cast<int64_t>(d->RefIndex) + 1),
      d->Index.MergedTypeExtensions.size(),
      static_cast<size_t>(d->Generation),
  };
  // The copy below writes sizeof(sizes) bytes, so an entry added to this list alone would run past
  // the array in Shape; both have to grow together.
  static_assert(sizeof(sizes) == sizeof(shape.sizes));
  std::memcpy(shape.sizes, sizes, sizeof(sizes));
  return shape;
}

namespace {

// log2 of the size of a table for `entries` keys: a power of two of at least
// 16 slots, at most half full.
int TableBits(size_t entries) {
  // 8 entries fit 16 slots (4 bits), while 9 need 18 and so get 32 (5 bits). The free slots are
  // what ends a probe for a missing key.
  int bits = 4;
  while ((size_t{1} << bits) < 2 * entries) ++bits;
  return bits;
}

}  // namespace

// The shape's words mixed into one number, never 0.
uint64_t DefinitionFields::KeyOf(const Shape& shape) {
  // The document's address is part of the key, so it has meaning only within the running process.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(shape.document);
  const auto mix = [&](uint64_t word) {
    h ^= word + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  for (const size_t size : shape.sizes) mix(size);
  // 0 is reserved for "not built", so a hash that happens to be 0 is moved to 1.
  return h == 0 ? 1 : h;
}

// kAbsent is a final answer, while kUnknown sends the caller to the document's own lookups.
DefinitionFields::Result DefinitionFields::OtherKind(ast::NodeKind kind) {
  // Other kinds declare no fields (extensions are not looked up by name).
  return kind == ast::NodeKindObjectTypeExtension || kind == ast::NodeKindInterfaceTypeExtension ? Result::kUnknown
                                                                                              : Result::kAbsent;
}

void DefinitionFields::Sync(const ast::Document* definition) {
  const Shape shape = ShapeOf(definition);
  // A finished build has at least 16 slots even when the document has no fields, so an empty table
  // means that nothing is built, whatever the shape says.
  if (shape == shape_ && !slots_.empty()) return;
  shape_ = shape;
  // With the key at 0, Recorded and Record both decline, so no field record is read or made
  // against a half-built index.
  state_key_ = 0;
  slots_.clear();
  mask_ = 0;
  typename_type_ = ast::InvalidNode;
  types_.clear();
  types_mask_ = 0;
  if (definition == nullptr) return;

  // Insert never grows the table, so the count has to cover all it may file. Repeated names are
  // counted though only one is filed, which merely leaves more room.
  size_t fields = 0;
  for (const auto& def : definition->ObjectTypeDefinitions) fields += def.FieldsDefinition.Refs.size();
  for (const auto& def : definition->InterfaceTypeDefinitions) fields += def.FieldsDefinition.Refs.size();
  for (const auto& def : definition->UnionTypeDefinitions) fields += def.FieldsDefinition.Refs.size();
  const int bits = TableBits(fields);
  slots_.assign(size_t{1} << bits, Slot{});
  mask_ = slots_.size() - 1;
  // SlotOf keeps the top bits of a 64-bit product: 5 bits give a shift of 59 and slots 0 to 31.
  shift_ = 64 - bits;

  for (size_t i = 0; i < definition->ObjectTypeDefinitions.size(); ++i) {
    Insert(*definition, ast::Node{ast::NodeKindObjectTypeDefinition, static_cast<int32_t>(i)});
  }
  for (size_t i = 0; i < definition->InterfaceTypeDefinitions.size(); ++i) {
    Insert(*definition, ast::Node{ast::NodeKindInterfaceTypeDefinition, static_cast<int32_t>(i)});
  }
  for (size_t i = 0; i < definition->UnionTypeDefinitions.size(); ++i) {
    Insert(*definition, ast::Node{ast::NodeKindUnionTypeDefinition, static_cast<int32_t>(i)});
  }
  const auto [string_type, has_string] = definition->Index.FirstNonExtensionNodeByNameBytes("String");
  typename_type_ = has_string ? string_type : ast::InvalidNode;

  const size_t types = definition->ObjectTypeDefinitions.size() + definition->InterfaceTypeDefinitions.size() +
                       definition->UnionTypeDefinitions.size() + definition->ScalarTypeDefinitions.size() +
                       definition->EnumTypeDefinitions.size() + definition->InputObjectTypeDefinitions.size();
  const int type_bits = TableBits(types);
  types_.assign(size_t{1} << type_bits, TypeSlot{});
  types_mask_ = types_.size() - 1;
  types_shift_ = 64 - type_bits;
  for (const auto& def : definition->ObjectTypeDefinitions) InsertType(*definition, def.Name);
  for (const auto& def : definition->InterfaceTypeDefinitions) InsertType(*definition, def.Name);
  for (const auto& def : definition->UnionTypeDefinitions) InsertType(*definition, def.Name);
  for (const auto& def : definition->ScalarTypeDefinitions) InsertType(*definition, def.Name);
  for (const auto& def : definition->EnumTypeDefinitions) InsertType(*definition, def.Name);
  for (const auto& def : definition->InputObjectTypeDefinitions) InsertType(*definition, def.Name);
  if (!slots_.empty()) state_key_ = KeyOf(shape_);
}

// Files the node that the document's index gives for the name, not the definition the name was
// read from. Definitions sharing a name therefore end in one slot, and the order of the calls in
// Sync does not affect the answers.
void DefinitionFields::InsertType(const ast::Document& definition, ast::ByteSliceReference name_ref) {
  const std::string_view name = definition.Input.ByteSlice(name_ref);
  const auto [node, found] = definition.Index.FirstNonExtensionNodeByNameBytes(name);
  if (!found) return;  // left to the index
  const NameKey key = NameKey::Of(name);
  // The word is the length plus 1, so even an empty name differs from the 0 that marks a free
  // slot.
  const uint64_t length = LengthWord(key.length);
  size_t i = TypeSlotOf(length, key);
  for (; types_[i].length != 0; i = (i + 1) & types_mask_) {
    const TypeSlot& slot = types_[i];
    // The bytes are compared last, to tell apart names over 16 bytes long that differ only in the
    // middle, which the key leaves out.
    if (slot.key_head == key.head && slot.key_tail == key.tail && slot.length == length &&
        definition.Input.ByteSlice(slot.name) == name) {
      return;  // filed already
    }
  }
  TypeSlot& slot = types_[i];
  slot.key_head = key.head;
  slot.key_tail = key.tail;
  slot.length = length;
  slot.name = name_ref;
  slot.node = node;
}

// The owner word carries the type's ref and kind, so fields of the same name on different types
// get separate slots in the one table.
void DefinitionFields::Insert(const ast::Document& definition, ast::Node type) {
  for (const int32_t field_definition : definition.NodeFieldDefinitions(type)) {
    const ast::ByteSliceReference name_ref = definition.FieldDefinitions[field_definition].Name;
    const std::string_view name = definition.Input.ByteSlice(name_ref);
    const NameKey key = NameKey::Of(name);
    const uint64_t owner = OwnerWord(type, key.length);
    size_t i = SlotOf(owner, key);
    bool seen = false;
    for (; slots_[i].owner != 0; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key_head == key.head && slot.key_tail == key.tail && slot.owner == owner &&
          definition.Input.ByteSlice(slot.name) == name) {
        seen = true;  // the first field of a name wins, as in a scan
        break;
      }
    }
    if (seen) continue;
    Slot& slot = slots_[i];
    slot.key_head = key.head;
    slot.key_tail = key.tail;
    slot.owner = owner;
    // Confirm compares this range with the field definition's current one to notice a change since
    // the build.
    slot.name = name_ref;
    slot.field.field_definition = field_definition;
    const std::string_view type_name =
        definition.ResolveTypeNameBytes(definition.FieldDefinitions[field_definition].Type);
    const auto [node, found] = definition.Index.FirstNonExtensionNodeByNameBytes(type_name);
    // A field whose type is not in the schema is still filed: a lookup finds it, with InvalidNode
    // as its type.
    slot.field.type = found ? node : ast::InvalidNode;
  }
}

}  // namespace quorb::pkg::astvisitor
