/*
 * Converts type kinds to and from their text and gives TypeRef its copy, move, comparison and
 * destruction. A TypeRef owns the next link through OfType, so the functions here walk the chain
 * in loops and stack use does not grow with its length. The New functions make records whose lists
 * are present but empty.
 */
#include "pkg/introspection/data.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quorb::pkg::introspection {

namespace {

// Indexed by the enumerator's value, so the order must match TypeKind: OBJECT is 3 and its text is
// at index 3. ParseTypeKind casts the index back.
constexpr std::array<std::string_view, 8> kTypeKindTexts = {
    "SCALAR", "LIST", "NON_NULL", "OBJECT", "ENUM", "INTERFACE", "UNION", "INPUT_OBJECT",
};

}  // namespace

std::string String(TypeKind kind) {
  const int v = static_cast<int>(kind);
  if (v >= 0 && v < static_cast<int>(kTypeKindTexts.size())) return std::string(kTypeKindTexts[v]);
  return fmt::format("__TypeKind({})", v);
}

std::string MarshalText(TypeKind kind) { return String(kind); }

std::string MarshalJSON(TypeKind kind) {
  std::string out = "\"";
  out += String(kind);
  out += '"';
  return out;
}

Expected<TypeKind> ParseTypeKind(std::string_view text) {
  for (size_t i = 0; i < kTypeKindTexts.size(); ++i) {
    if (kTypeKindTexts[i] == text) return static_cast<TypeKind>(i);
  }
  return Unexpected(libs::pkgerrors::Errorf("{} is not a valid __TypeKind", text));
}

Error UnmarshalText(std::string_view text, TypeKind& kind) {
  auto parsed = ParseTypeKind(text);
  if (!parsed) return parsed.error();
  kind = *parsed;
  return Error();
}

// ---------------------------------------------------------------------------
// TypeRef: chains are copied, compared and destroyed link by link.

TypeRef::TypeRef(const TypeRef& other) : Kind(other.Kind), Name(other.Name) {
  // dst is the last link copied so far. New links are built from kind and name alone; copying a
  // whole link would call this constructor again for the rest of the chain.
  TypeRef* dst = this;
  for (const TypeRef* src = other.OfType.get(); src != nullptr; src = src->OfType.get()) {
    dst->OfType = std::make_unique<TypeRef>(src->Kind, src->Name);
    dst = dst->OfType.get();
  }
}

TypeRef& TypeRef::operator=(const TypeRef& other) {
  if (this != &other) {
    // Copying first keeps other intact even if it is a link of this chain, which the move then
    // frees.
    TypeRef copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TypeRef& TypeRef::operator=(TypeRef&& other) noexcept {
  if (this != &other) {
    // The old chain is released link by link before the new one moves in;
    // `other` may be part of it, so take it first.
    TypeRef incoming(std::move(other));
    std::unique_ptr<TypeRef> old = std::move(OfType);
    while (old) old = std::move(old->OfType);
    Kind = incoming.Kind;
    Name = std::move(incoming.Name);
    OfType = std::move(incoming.OfType);
  }
  return *this;
}

TypeRef::~TypeRef() {
  // Each link's successor is detached before the link is deleted, so its own destructor finds
  // nothing left to free.
  std::unique_ptr<TypeRef> next = std::move(OfType);
  while (next) next = std::move(next->OfType);
}

TypeRef TypeRef::Wrap(TypeKind kind, TypeRef inner) {
  TypeRef ref(kind, std::nullopt);
  ref.OfType = std::make_unique<TypeRef>(std::move(inner));
  return ref;
}

int TypeRef::Depth() const {
  int depth = 0;
  for (const TypeRef* r = this; r != nullptr; r = r->OfType.get()) ++depth;
  return depth;
}

bool operator==(const TypeRef& a, const TypeRef& b) {
  const TypeRef* x = &a;
  const TypeRef* y = &b;
  while (x != nullptr && y != nullptr) {
    if (x->Kind != y->Kind || x->Name != y->Name) return false;
    x = x->OfType.get();
    y = y->OfType.get();
  }
  // Equal only if both chains end together; a chain that is merely the start of a longer one
  // differs.
  return x == nullptr && y == nullptr;
}

// The views point into this schema's strings and must not outlive or survive a change to them.
std::tuple<std::string_view, std::string_view, std::string_view> Schema::TypeNames() const {
  auto name = [](const std::optional<TypeName>& t) -> std::string_view { return t ? std::string_view(t->Name) : ""; };
  return {name(QueryType), name(MutationType), name(SubscriptionType)};
}

Schema NewSchema() {
  Schema s;
  s.Types.emplace();
  s.Directives.emplace();
  return s;
}

FullType NewFullType() {
  FullType t;
  t.Fields.emplace();
  t.InputFields.emplace();
  t.Interfaces.emplace();
  t.EnumValues.emplace();
  t.PossibleTypes.emplace();
  return t;
}

Field NewField() {
  Field f;
  f.Args.emplace();
  return f;
}

Directive NewDirective() {
  Directive d;
  d.Locations.emplace();
  d.Args.emplace();
  return d;
}

}  // namespace quorb::pkg::introspection
