// The access document: the parsed rules of one access role, the union of
// several roles' rules for one request, or the bare shape of a query.
//
// Design. A document is a tree of plain records (blocks, selection sets,
// field rules, argument definitions) that live in the document's own arena.
// Records hold texts as string views and children as pointers; maps are
// arrays of (key, record) pairs sorted by key in ascending byte order, so
// that the ordered view a printer needs is the map itself and a lookup is a
// binary search over string views. Nothing is reference counted.
//
// Ownership. A document owns its arena and everything allocated in it. A
// document built by a merge may point at records of the documents it was
// merged from: such a document must not outlive its sources (the request's
// settings snapshot keeps the role documents alive while the request runs).
//
// Immutability and threads. A document is filled once by its builder (the
// access-language parser, the JSON reader, the merge, the query mapper) and
// never changed afterwards: every record is reached through pointers to
// const. Any number of threads may read, print and merge the same documents
// at once without a lock.
//
// Limits. Selection sets nest at most `kMaxNestingDepth` levels, and
// condition trees as deep; the builders refuse deeper input with an error, so
// that every walk over a document needs a bounded stack.
#ifndef QUORB_GQL_ACCESS_ACCESS_AST_ACCESS_AST_H_
#define QUORB_GQL_ACCESS_ACCESS_AST_ACCESS_AST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::access::access_ast {

// The deepest nesting of selection sets (and of condition trees) that a
// document may hold.
inline constexpr int kMaxNestingDepth = 128;

// The depth of a wildcard written without one.
inline constexpr int64_t kDefaultDepth = 999;

// Bump allocation for the records of one document. Everything allocated
// here is trivially destructible and freed at once with the arena.
class Arena {
 public:
  Arena() : res_(initial_, sizeof initial_) {}
  // An arena that takes `block` (which must outlive it) before asking the
  // heap: a caller that reads one document after another into the same
  // block allocates nothing for documents that fit.
  explicit Arena(std::span<std::byte> block) : res_(block.data(), block.size()) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate(size_t size, size_t align) { return res_.allocate(size, align); }

  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return ::new (Allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
  }

  // A copy of the items in the arena.
  template <class T>
  std::span<const T> Copy(std::span<const T> items) {
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>);
    if (items.empty()) return {};
    T* p = static_cast<T*>(Allocate(sizeof(T) * items.size(), alignof(T)));
    std::memcpy(static_cast<void*>(p), items.data(), sizeof(T) * items.size());
    return {p, items.size()};
  }

  // A copy of the text in the arena.
  std::string_view Str(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

 private:
  alignas(std::max_align_t) std::byte initial_[512];
  std::pmr::monotonic_buffer_resource res_;
};

// A list that is absent or present (possibly empty). Absent and empty mean
// the same to every rule; only the JSON form tells them apart.
template <class T>
class List {
 public:
  List() = default;
  explicit List(std::span<const T> items) : data_(items.data()), size_(items.size()), present_(true) {}

  bool present() const { return present_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](size_t i) const { return data_[i]; }
  std::span<const T> span() const { return {data_, size_}; }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
  bool present_ = false;
};

// One entry of a map.
template <class V>
struct MapPair {
  std::string_view Key;
  const V* Val = nullptr;
};

// A map from text to record, held as its entries sorted by key in ascending
// byte order, each key once.
template <class V>
class Map : public List<MapPair<V>> {
 public:
  using Pair = MapPair<V>;
  Map() = default;
  // `sorted` must be sorted by key, each key once.
  explicit Map(std::span<const Pair> sorted) : List<Pair>(sorted) {}

  // The entries in ascending byte order of key; empty for an absent map.
  std::span<const Pair> Ordered() const { return this->span(); }

  // The record under `key`, or null.
  const V* Find(std::string_view key) const {
    auto it = std::lower_bound(this->begin(), this->end(), key,
                               [](const Pair& p, std::string_view k) { return p.Key < k; });
    return it != this->end() && it->Key == key ? it->Val : nullptr;
  }
};

// A source of access text: the role's name (the file name of parse errors)
// and the text.
struct Source {
  std::string_view Name;
  std::string_view Content;
};

// Where a block stands in its source; offsets and columns in characters.
struct Position {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Line = 0;
  int64_t Column = 0;
  const access_ast::Source* Source = nullptr;
};

// The type of a condition; valid texts are "or", "and", "jwt", "var",
// "equal", "query" and "anything".
struct AccessDefinitionType {
  std::string_view Text;
  // True for exactly the seven valid texts (letter case counts).
  bool IsValid() const;
};

// A condition tree on a field. Carried along, never evaluated.
struct AccessDefinition {
  AccessDefinitionType Type;
  std::string_view Value;
  List<std::string_view> Path;
  List<AccessDefinition> Args;
};

// One argument of a field rule and the input block governing its value.
struct ArgumentDefinition {
  std::string_view Name;
  std::string_view InputType;
  std::string_view Error;
};

struct SelectionSet;

// One field rule.
struct Field {
  std::string_view Name;
  const AccessDefinition* Access = nullptr;
  List<ArgumentDefinition> Arguments;
  const access_ast::SelectionSet* SelectionSet = nullptr;
  // Rules below the field are those of the type block of this name.
  std::optional<std::string_view> TypeName;
  std::string_view Error;
};

using FieldMap = Map<Field>;
using FieldMapPair = MapPair<Field>;

struct SelectionSet {
  FieldMap Fields;
  // Present when the set carries the wildcard; its depth.
  std::optional<int64_t> FullSelection;
};

// An operation block, keyed by "query", "mutation" or "subscription".
struct OperationDefinition {
  std::string_view Operation;
  const access_ast::SelectionSet* SelectionSet = nullptr;
  const access_ast::Position* Position = nullptr;
  std::string_view Error;
};

// A type block: the fields allowed on objects of a type that field rules
// refer to by name.
struct TypeDefinition {
  std::string_view Name;
  const access_ast::SelectionSet* SelectionSet = nullptr;
  std::string_view Error;
};

// An input block: the fields allowed inside input objects of a type.
struct InputDefinition {
  std::string_view Name;
  const access_ast::SelectionSet* SelectionSet = nullptr;
  std::string_view Error;
};

using OperationMap = Map<OperationDefinition>;
using OperationMapPair = MapPair<OperationDefinition>;
using TypeMap = Map<TypeDefinition>;
using TypeMapPair = MapPair<TypeDefinition>;
using InputMap = Map<InputDefinition>;
using InputMapPair = MapPair<InputDefinition>;

// The root of a document. Not copyable and not movable (records point into
// its arena); held by `AccessDocumentPtr`.
class AccessDocument {
 public:
  AccessDocument() = default;
  AccessDocument(const AccessDocument&) = delete;
  AccessDocument& operator=(const AccessDocument&) = delete;

  OperationMap Operations;
  TypeMap Types;
  InputMap Inputs;
  // Some selection set carries a wildcard; carried along, read by no rule.
  bool HasFullSelection = false;

  // The arena of this document, for its builders.
  Arena& arena() { return arena_; }

  // The compact canonical text, without notes.
  std::string String() const;
  // The indented canonical text, with the notes when `errors` is set.
  std::string FullString(bool errors) const;

  // Appends the JSON form and one line break.
  void MarshalGQL(std::string& out) const;
  // Writes the JSON form as one value.
  void WriteJson(libs::base::JsonWriter& w) const;

  // Fills an empty document from a decoded value in the JSON form (keys
  // matched without regard to letter case, unknown keys ignored). A value
  // whose kind does not fit its field, a null block or field rule, or
  // nesting deeper than `kMaxNestingDepth`, is an error; the document must
  // then not be used.
  Error UnmarshalGQL(const libs::base::JsonValue& v);

 private:
  Arena arena_;
};

using AccessDocumentPtr = std::unique_ptr<AccessDocument>;

// A new empty document.
inline AccessDocumentPtr NewAccessDocument() { return std::make_unique<AccessDocument>(); }

// The canonical access text of a document (empty for none): compact
// (`indented` false) or indented, with the notes when `errors` is set.
std::string Stringify(const AccessDocument* doc, bool indented, bool errors);
// The same text appended to `out`.
void AppendCanonicalText(const AccessDocument* doc, bool indented, bool errors, std::string& out);

// Reads a document from the JSON form (see AccessDocument::UnmarshalGQL).
Expected<AccessDocumentPtr> AccessDocumentFromJson(const libs::base::JsonValue& v);

// Builds a map from entries in any order: sorted by key (byte order), and
// of entries with equal keys the last one given is kept. The entries are
// copied into `arena`; `entries` is reordered.
template <class V>
Map<V> MakeMap(Arena& arena, std::vector<MapPair<V>>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MapPair<V>& a, const MapPair<V>& b) { return a.Key < b.Key; });
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].Key == entries[i].Key) continue;  // a later one wins
    entries[out++] = entries[i];
  }
  entries.resize(out);
  return Map<V>(arena.Copy(std::span<const MapPair<V>>(entries)));
}

}  // namespace quorb::gql::access::access_ast

#endif  // QUORB_GQL_ACCESS_ACCESS_AST_ACCESS_AST_H_
