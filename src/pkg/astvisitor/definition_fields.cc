#include "pkg/astvisitor/definition_fields.h"

#include <cstring>

namespace quorb::pkg::astvisitor {

DefinitionFields::Shape DefinitionFields::ShapeOf(const ast::Document* d) {
  Shape shape;
  shape.document = d;
  if (d == nullptr) return shape;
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
  static_assert(sizeof(sizes) == sizeof(shape.sizes));
  std::memcpy(shape.sizes, sizes, sizeof(sizes));
  return shape;
}

namespace {

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t Mix(uint64_t h, uint64_t word) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  h = (h ^ word) * kMul;
  return h ^ (h >> 29);
}

// Multiply-mix over fixed-size loads (the last one overlapping): names
// are short, and every hit is checked against the document.
inline uint64_t Hash(ast::Node type, std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(type.Ref)) << 8) ^ static_cast<uint64_t>(type.Kind) ^
               (static_cast<uint64_t>(n) << 48);
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 < n; i += 8) h = Mix(h, Load64(p + i));
    h = Mix(h, Load64(p + n - 8));
  } else if (n >= 4) {
    h = Mix(h, (static_cast<uint64_t>(Load32(p)) << 32) | Load32(p + n - 4));
  } else if (n > 0) {
    h = Mix(h, (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
                   (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) | static_cast<uint8_t>(p[n - 1]));
  }
  h = Mix(h, 0);
  return h ^ (h >> 32);
}

}  // namespace

void DefinitionFields::Sync(const ast::Document* definition) {
  const Shape shape = ShapeOf(definition);
  if (shape == shape_ && !slots_.empty()) return;
  shape_ = shape;
  slots_.clear();
  mask_ = 0;
  typename_type_ = ast::InvalidNode;
  if (definition == nullptr) return;

  size_t fields = 0;
  for (const auto& def : definition->ObjectTypeDefinitions) fields += def.FieldsDefinition.Refs.size();
  for (const auto& def : definition->InterfaceTypeDefinitions) fields += def.FieldsDefinition.Refs.size();
  for (const auto& def : definition->UnionTypeDefinitions) fields += def.FieldsDefinition.Refs.size();
  size_t capacity = 16;
  while (capacity < 2 * fields) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;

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
}

void DefinitionFields::Insert(const ast::Document& definition, ast::Node type) {
  for (const int32_t field_definition : definition.NodeFieldDefinitions(type)) {
    const std::string_view name = definition.FieldDefinitionNameBytes(field_definition);
    const uint64_t hash = Hash(type, name);
    size_t i = hash & mask_;
    bool seen = false;
    for (; slots_[i].type_ref != -1; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.hash == hash && slot.type_ref == type.Ref && slot.type_kind == type.Kind &&
          definition.FieldDefinitionNameBytes(slot.field.field_definition) == name) {
        seen = true;  // the first field of a name wins, as in a scan
        break;
      }
    }
    if (seen) continue;
    Slot& slot = slots_[i];
    slot.hash = hash;
    slot.type_ref = type.Ref;
    slot.type_kind = type.Kind;
    slot.field.field_definition = field_definition;
    const std::string_view type_name =
        definition.ResolveTypeNameBytes(definition.FieldDefinitions[field_definition].Type);
    const auto [node, found] = definition.Index.FirstNonExtensionNodeByNameBytes(type_name);
    slot.field.type = found ? node : ast::InvalidNode;
  }
}

DefinitionFields::Result DefinitionFields::Find(const ast::Document* definition, ast::Node type, std::string_view name,
                                                Field* out) const {
  if (definition == nullptr || definition != shape_.document || slots_.empty()) return Result::kUnknown;
  if (type.Kind != ast::NodeKindObjectTypeDefinition && type.Kind != ast::NodeKindInterfaceTypeDefinition &&
      type.Kind != ast::NodeKindUnionTypeDefinition) {
    // Other kinds declare no fields (extensions are not looked up by name).
    return type.Kind == ast::NodeKindObjectTypeExtension || type.Kind == ast::NodeKindInterfaceTypeExtension
               ? Result::kUnknown
               : Result::kAbsent;
  }
  const uint64_t hash = Hash(type, name);
  for (size_t i = hash & mask_; slots_[i].type_ref != -1; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.hash != hash || slot.type_ref != type.Ref || slot.type_kind != type.Kind) continue;
    const int32_t field_definition = slot.field.field_definition;
    if (static_cast<size_t>(field_definition) >= definition->FieldDefinitions.size() ||
        definition->FieldDefinitionNameBytes(field_definition) != name) {
      return Result::kUnknown;  // changed in place since the build
    }
    *out = slot.field;
    return Result::kFound;
  }
  return Result::kAbsent;
}

}  // namespace quorb::pkg::astvisitor
