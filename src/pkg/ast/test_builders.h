// Small builders of common shapes for the package's tests.
#ifndef QUORB_PKG_AST_TEST_BUILDERS_H_
#define QUORB_PKG_AST_TEST_BUILDERS_H_

#include <initializer_list>
#include <string_view>
#include <utility>

#include "pkg/ast/document.h"

namespace quorb::pkg::ast::testing {

// Puts sample values and type definitions straight into a Document, skipping any parsing. The
// value helpers pair a kind with the ref that the matching import call returns; lists and objects
// store their children first and then import the collected refs. The type helpers write the name
// into the document's input, push a record onto the array for its kind and register a root node
// that points at that record. Nothing here looks for an existing definition of the same name, so a
// repeated call adds another record and node.
inline Value Int(Document& d, std::string_view digits, bool negative = false) {
  return Value{ValueKindInteger, d.ImportIntValue(digits, negative), {}};
}
inline Value Float(Document& d, std::string_view raw, bool negative = false) {
  return Value{ValueKindFloat, d.ImportFloatValue(raw, negative), {}};
}
inline Value Str(Document& d, std::string_view content, bool block = false) {
  return Value{ValueKindString, d.ImportStringValue(content, block), {}};
}
inline Value Enum(Document& d, std::string_view name) { return Value{ValueKindEnum, d.ImportEnumValue(name), {}}; }
inline Value Var(Document& d, std::string_view name) {
  return Value{ValueKindVariable, d.ImportVariableValue(name), {}};
}
// The ref carries the boolean itself, 1 or 0, so no document is needed and nothing is stored in
// one.
inline Value Bool(bool b) { return Value{ValueKindBoolean, b ? 1 : 0, {}}; }
inline Value Null() { return Value{ValueKindNull, 0, {}}; }
inline Value List(Document& d, std::initializer_list<Value> items) {
  std::vector<int32_t> refs;
  // Refs are collected in argument order, so the list keeps the order written in the test. An
  // empty initializer list imports an empty ref list.
  for (const Value& v : items) refs.push_back(d.AddValue(v));
  return Value{ValueKindList, d.ImportListValue(refs), {}};
}
inline Value Obj(Document& d, std::initializer_list<std::pair<std::string_view, Value>> fields) {
  std::vector<int32_t> refs;
  for (const auto& [name, v] : fields) refs.push_back(d.ImportObjectField(name, v));
  return Value{ValueKindObject, d.ImportObjectValue(refs), {}};
}

// An object type definition with the given fields (each typed String), filed
// as a root node; returns its node.
inline Node ObjectType(Document& d, std::string_view name, std::initializer_list<std::string_view> fields,
                       std::initializer_list<std::string_view> interfaces = {}) {
  ObjectTypeDefinition def;
  def.Name = d.Input.AppendInputString(name);
  for (std::string_view f : fields) {
    FieldDefinition fd;
    fd.Name = d.Input.AppendInputString(f);
    fd.Type = d.AddNamedType("String");
    d.FieldDefinitions.push_back(fd);
    // The index is size minus one because the field was pushed on the line above; another push in
    // between would make the type name the wrong field.
    d.Refs.Append(def.FieldsDefinition.Refs, static_cast<int32_t>(d.FieldDefinitions.size() - 1));
  }
  // Derived from the list so that flag and list agree: no fields gives false. MergeList in
  // type_system.cc trusts such flags and does not look at the list.
  def.HasFieldDefinitions = !def.FieldsDefinition.Refs.empty();
  // Interfaces are held as named type refs, not as refs to interface definitions, so the interface
  // may be built later or not at all.
  for (std::string_view i : interfaces) d.Refs.Append(def.ImplementsInterfaces.Refs, d.AddNamedType(i));
  d.ObjectTypeDefinitions.push_back(def);
  Node node{NodeKindObjectTypeDefinition, static_cast<int32_t>(d.ObjectTypeDefinitions.size() - 1)};
  d.AddRootNode(node);
  return node;
}

inline Node InterfaceType(Document& d, std::string_view name, std::initializer_list<std::string_view> fields) {
  InterfaceTypeDefinition def;
  def.Name = d.Input.AppendInputString(name);
  for (std::string_view f : fields) {
    FieldDefinition fd;
    fd.Name = d.Input.AppendInputString(f);
    fd.Type = d.AddNamedType("String");
    d.FieldDefinitions.push_back(fd);
    d.Refs.Append(def.FieldsDefinition.Refs, static_cast<int32_t>(d.FieldDefinitions.size() - 1));
  }
  def.HasFieldDefinitions = !def.FieldsDefinition.Refs.empty();
  d.InterfaceTypeDefinitions.push_back(def);
  // The node's ref is an index among interface definitions only, so it means nothing without the
  // node's kind.
  Node node{NodeKindInterfaceTypeDefinition, static_cast<int32_t>(d.InterfaceTypeDefinitions.size() - 1)};
  d.AddRootNode(node);
  return node;
}

// A union definition whose member types are the given refs into Types.
inline Node UnionType(Document& d, std::string_view name, std::initializer_list<int32_t> member_types) {
  UnionTypeDefinition def;
  def.Name = d.Input.AppendInputString(name);
  // Refs are taken as they come: neither their range nor their kind is checked.
  for (int32_t t : member_types) d.Refs.Append(def.UnionMemberTypes.Refs, t);
  def.HasUnionMemberTypes = !def.UnionMemberTypes.Refs.empty();
  d.UnionTypeDefinitions.push_back(def);
  Node node{NodeKindUnionTypeDefinition, static_cast<int32_t>(d.UnionTypeDefinitions.size() - 1)};
  d.AddRootNode(node);
  return node;
}

inline Node ScalarType(Document& d, std::string_view name) {
  ScalarTypeDefinition def;
  def.Name = d.Input.AppendInputString(name);
  d.ScalarTypeDefinitions.push_back(def);
  Node node{NodeKindScalarTypeDefinition, static_cast<int32_t>(d.ScalarTypeDefinitions.size() - 1)};
  d.AddRootNode(node);
  return node;
}

}  // namespace quorb::pkg::ast::testing

#endif  // QUORB_PKG_AST_TEST_BUILDERS_H_
