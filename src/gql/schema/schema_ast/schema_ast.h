// The schema model's own form of a GraphQL schema: a `SchemaDocument` of
// keyed collections (name to node) with one optional schema node.
//
// Collections are hash maps; outputs that must be stable ask for one of two
// views, `Ordered` (by key, byte order) or `Indexed` (by declaration
// number). Lookups take `std::string_view` and allocate nothing.
//
// Nodes are held by shared pointers: combining takes nodes of parsed
// documents into the combined one and extensions merge into their bases, so
// one node may be reachable from several documents. Argument maps hold
// their records by value.
//
// Thread safety: a document is built and edited by one thread; once
// published it is only read (lookups, views) and may then be read from any
// number of threads.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_AST_SCHEMA_AST_H_
#define QUORB_GQL_SCHEMA_SCHEMA_AST_SCHEMA_AST_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::schema::schema_ast {

// The deepest nesting of type references and literal values that the
// schema model reads (the GraphQL parser's limit, so that every canonical
// text parses again).
inline constexpr int kMaxNestingDepth = 128;

// One schema text to parse.
struct Source {
  std::string Name;     // file name; copied into every position as File
  std::string Service;  // subgraph or service name, may be empty
  std::string Content;  // the text
};

// Where a node was written. Columns count characters (code points).
struct Position {
  int64_t Line = 0;
  int64_t Column = 0;
  std::string File;
  std::string Service;
  friend bool operator==(const Position&, const Position&) = default;
  // Equal to EmptyPosition: written by nobody.
  bool IsEmpty() const { return Line == 0 && Column == 0 && File.empty() && Service.empty(); }
};

// The unset position (all fields zero or empty).
const Position& EmptyPosition();
// The position of elements the system adds itself: line 0, column 0,
// file "builtin".
const Position& PositionBuiltIn();

// A literal: its generic value (texts, lists, maps; scalars as text) and
// its source text exactly as written.
struct Value {
  libs::base::JsonValue Generic;  // "Value"
  std::string Str;                // "Str"
};

// A type reference.
struct TypeDefinition {
  std::string TypeName;                  // the named type; empty for a list
  std::shared_ptr<TypeDefinition> List;  // the element of a list
  bool Required = false;                 // non-null
  schema_ast::Position Position;         // of the reference's first token

  // The innermost named type ([[ID!]]! gives ID).
  std::string_view Name() const;
  // GraphQL notation ("[String!]!").
  std::string String() const;
};

// Transparent hashing so that maps are searched by string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One entry of a view: the key (a view of the map's own key) and the value.
// Both stay valid while the collection is not changed.
template <class T>
struct Pair {
  std::string_view Key;
  T* Val = nullptr;
};

// A keyed collection of nodes, by shared pointer (`kShared`) or by value.
template <class T, bool kShared>
class KeyedMap {
 public:
  using Stored = std::conditional_t<kShared, std::shared_ptr<T>, T>;
  using Map = std::unordered_map<std::string, Stored, StringHash, std::equal_to<>>;
  using value_type = typename Map::value_type;

  // The node of that name, or null. Allocates nothing.
  T* Get(std::string_view key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    return node(it->second);
  }
  bool Has(std::string_view key) const { return map_.find(key) != map_.end(); }
  // The stored value itself (for shared maps, the pointer), or null.
  const Stored* Find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // Stores a node under `key`, replacing any node of that name.
  void Set(std::string_view key, Stored v) { map_.insert_or_assign(std::string(key), std::move(v)); }
  // Stores a node under its own Name, replacing any node of that name.
  void Add(Stored v) {
    std::string key = node(v)->Name;
    map_.insert_or_assign(std::move(key), std::move(v));
  }
  bool Erase(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    map_.erase(it);
    return true;
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }
  auto begin() { return map_.begin(); }
  auto end() { return map_.end(); }

  // All pairs by key, ascending byte order.
  std::vector<Pair<T>> Ordered() const {
    auto out = pairs();
    std::sort(out.begin(), out.end(), [](const Pair<T>& a, const Pair<T>& b) { return a.Key < b.Key; });
    return out;
  }
  // All pairs by declaration number, smallest first (order among equal
  // numbers is not fixed).
  std::vector<Pair<T>> Indexed() const {
    auto out = pairs();
    std::sort(out.begin(), out.end(), [](const Pair<T>& a, const Pair<T>& b) { return a.Val->Index < b.Val->Index; });
    return out;
  }

  static T* node(const Stored& v) {
    if constexpr (kShared) {
      return v.get();
    } else {
      return const_cast<T*>(&v);
    }
  }

 private:
  std::vector<Pair<T>> pairs() const {
    std::vector<Pair<T>> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(Pair<T>{std::string_view(k), node(v)});
    return out;
  }

  Map map_;
};

// An argument of an applied directive.
struct DirectiveArgument {
  std::string Name;
  std::vector<std::string> Description;  // empty: none
  std::string TypeName;                  // empty when parsed
  schema_ast::Value Value;
  int64_t Index = 0;
  schema_ast::Position Position;
};
using DirectiveArgumentMap = KeyedMap<DirectiveArgument, false>;
using DirectiveArgumentMapPair = Pair<DirectiveArgument>;

// An applied directive.
struct Directive {
  std::string Name;
  DirectiveArgumentMap Args;
  std::string Location;  // location name of the element it is applied to
  schema_ast::Position Position;
};

// Applied directives in source order.
class DirectiveList : public std::vector<std::shared_ptr<Directive>> {
 public:
  using std::vector<std::shared_ptr<Directive>>::vector;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // The first of that name, or null.
  Directive* Get(std::string_view name) const;
  int Count(std::string_view name) const;
};

// An argument definition (of a field or a directive definition).
struct Argument {
  std::string Name;
  std::vector<std::string> Description;
  TypeDefinition Type;
  std::shared_ptr<schema_ast::Value> DefaultValue;
  DirectiveList Directives;
  int64_t Index = 0;
  schema_ast::Position Position;
};
using ArgumentMap = KeyedMap<Argument, false>;
using ArgumentMapPair = Pair<Argument>;

// A field of an object type, interface or input object.
struct Field {
  std::string Name;
  std::string Parent;  // the declaring type's name
  std::vector<std::string> Description;
  TypeDefinition Type;
  ArgumentMap Args;
  DirectiveList Directives;
  std::shared_ptr<schema_ast::Value> DefaultValue;  // input fields only
  int64_t Index = 0;
  schema_ast::Position Position;

  // Parent, a full stop and Name ("User.email").
  std::string Label() const { return Parent + "." + Name; }
};
using FieldMap = KeyedMap<Field, true>;
using FieldMapPair = Pair<Field>;

// Root type names keyed by operation kind ("query", "mutation", "subscription").
class OperationMap {
 public:
  struct PairT {
    std::string_view Key;
    const std::string* Val = nullptr;
  };
  using Map = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
  using value_type = Map::value_type;

  const std::string* Get(std::string_view kind) const {
    auto it = map_.find(kind);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool Has(std::string_view kind) const { return map_.find(kind) != map_.end(); }
  void Set(std::string_view kind, std::string type_name) { map_.insert_or_assign(std::string(kind), std::move(type_name)); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }
  std::vector<PairT> Ordered() const;

 private:
  Map map_;
};
using OperationMapPair = OperationMap::PairT;

struct Schema {
  bool Extend = false;
  std::vector<std::string> Description;
  OperationMap Operations;
  DirectiveList Directives;
  schema_ast::Position Position;
};

struct Scalar {
  std::string Name;
  std::vector<std::string> Description;
  bool Extend = false;
  DirectiveList Directives;
  schema_ast::Position Position;
};

// An object type.
struct Type {
  std::string Name;
  std::vector<std::string> Description;
  bool Extend = false;
  FieldMap Fields;
  std::vector<std::string> Implements;
  DirectiveList Directives;
  schema_ast::Position Position;
};

struct Interface {
  std::string Name;
  std::vector<std::string> Description;
  bool Extend = false;
  FieldMap Fields;
  std::vector<std::string> Implements;
  DirectiveList Directives;
  schema_ast::Position Position;
};

// An input object.
struct Input {
  std::string Name;
  std::vector<std::string> Description;
  bool Extend = false;
  FieldMap Fields;
  DirectiveList Directives;
  schema_ast::Position Position;
};

struct EnumValue {
  std::string Name;
  std::vector<std::string> Description;
  DirectiveList Directives;
  int64_t Index = 0;
  schema_ast::Position Position;
};
using EnumValueMap = KeyedMap<EnumValue, true>;
using EnumValueMapPair = Pair<EnumValue>;

struct Enum {
  std::string Name;
  std::vector<std::string> Description;
  bool Extend = false;
  EnumValueMap Values;
  DirectiveList Directives;
  schema_ast::Position Position;
};

// A member of a union.
struct UnionValue {
  std::string Name;
  int64_t Index = 0;
  schema_ast::Position Position;
};

class UnionValueMap : public KeyedMap<UnionValue, true> {
 public:
  using KeyedMap<UnionValue, true>::Add;
  // Stores a new member `name` numbered with the collection's size before
  // the call, at the built-in position, replacing a member of that name.
  void Add(std::string_view name);
};
using UnionValueMapPair = Pair<UnionValue>;

struct Union {
  std::string Name;
  std::vector<std::string> Description;
  bool Extend = false;
  DirectiveList Directives;
  UnionValueMap Values;
  schema_ast::Position Position;
};

struct DirectiveDefinition {
  std::string Name;
  std::vector<std::string> Description;
  ArgumentMap Args;
  std::vector<std::string> Locations;
  bool Repeatable = false;
  schema_ast::Position Position;
};

using ScalarMap = KeyedMap<Scalar, true>;
using TypeMap = KeyedMap<Type, true>;
using InputMap = KeyedMap<Input, true>;
using InterfaceMap = KeyedMap<Interface, true>;
using EnumMap = KeyedMap<Enum, true>;
using UnionMap = KeyedMap<Union, true>;
using DirectiveDefinitionMap = KeyedMap<DirectiveDefinition, true>;
using ScalarMapPair = Pair<Scalar>;
using TypeMapPair = Pair<Type>;
using InputMapPair = Pair<Input>;
using InterfaceMapPair = Pair<Interface>;
using EnumMapPair = Pair<Enum>;
using UnionMapPair = Pair<Union>;
using DirectiveDefinitionMapPair = Pair<DirectiveDefinition>;

class SchemaLookup;

struct SchemaDocument {
  std::shared_ptr<schema_ast::Schema> Schema;
  ScalarMap Scalars;
  TypeMap Types;  // object types
  InputMap Inputs;
  InterfaceMap Interfaces;
  DirectiveDefinitionMap DirectiveDefinitions;
  EnumMap Enums;
  UnionMap Unions;
  // The request path's lookups of types and fields (schema_lookup.h), made
  // by the schema builder when the document is final; null until then.
  std::shared_ptr<const SchemaLookup> Lookup;

  // Appends the document's JSON form and a line feed to `out`. Records are
  // objects with their members in field order, maps with their members in
  // key order; positions are never written. A failure of the JSON writer
  // is raised (`std::runtime_error`).
  void MarshalGQL(std::string& out) const;
  // Fills the document from a decoded JSON form (member names as written
  // by MarshalGQL, matched exactly; unknown members are ignored). Fails
  // when a value does not fit its record or nests too deeply.
  Error UnmarshalGQL(const libs::base::JsonValue& value);
};
using SchemaDocumentPtr = std::shared_ptr<SchemaDocument>;

// A document with an empty, unpositioned schema node and empty collections.
SchemaDocumentPtr NewSchemaDocument();
// A new schema node: no operations, no directives, unset position.
std::shared_ptr<Schema> NewSchema();

}  // namespace quorb::gql::schema::schema_ast

#endif  // QUORB_GQL_SCHEMA_SCHEMA_AST_SCHEMA_AST_H_
