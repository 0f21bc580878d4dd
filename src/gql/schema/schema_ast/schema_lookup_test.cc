#include "gql/schema/schema_ast/schema_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorb::gql::schema::schema_ast {
namespace {

std::shared_ptr<Field> NewField(std::string name, std::string type, bool list = false) {
  auto f = std::make_shared<Field>();
  f->Name = std::move(name);
  if (list) {
    // [[type!]]!
    auto inner = std::make_shared<TypeDefinition>();
    inner->TypeName = std::move(type);
    inner->Required = true;
    auto middle = std::make_shared<TypeDefinition>();
    middle->List = inner;
    f->Type.List = middle;
    f->Type.Required = true;
  } else {
    f->Type.TypeName = std::move(type);
  }
  return f;
}

// Names of every length from 0 to 20 bytes, some sharing their first or
// last eight bytes, that the document below uses or lacks.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "", "a", "id", "Node", "User", "Users", "nameABC", "nameABCD", "nameABCDE", "nameXBCD", "Xame",
      "avatarUrl", "avatarUrm", "createdAtDate", "createdAtDatf", "organizationMembers", "organizationMembera",
      "Organization", "OrganizationX", "friendsOfFriends", "friendsOfFriendz", "Both", "Query", "Missing"};
  return names;
}

// A document with object types, interfaces, a name that is both, fields of
// list types, a field stored under a key other than its node's name, a
// null field node and a field of a type the document lacks.
SchemaDocument Document() {
  SchemaDocument doc;
  const auto object = [&](const std::string& name, std::vector<std::shared_ptr<Field>> fields) {
    auto t = std::make_shared<Type>();
    t->Name = name;
    for (auto& f : fields) t->Fields.Add(f);
    doc.Types.Add(t);
    return t;
  };
  const auto iface = [&](const std::string& name, std::vector<std::shared_ptr<Field>> fields) {
    auto t = std::make_shared<Interface>();
    t->Name = name;
    for (auto& f : fields) t->Fields.Add(f);
    doc.Interfaces.Add(t);
    return t;
  };
  object("Query", {NewField("a", "User"), NewField("Node", "Node"), NewField("organizationMembers", "User", true),
                   NewField("friendsOfFriends", "Missing", true), NewField("Both", "Both")});
  auto user = object("User", {NewField("id", "ID"), NewField("nameABCD", "String"), NewField("avatarUrl", "String"),
                              NewField("createdAtDate", "String"), NewField("friendsOfFriends", "User", true)});
  user->Fields.Set("Xame", NewField("nameABCDE", "Organization"));  // the key is what is looked up
  user->Fields.Set("a", nullptr);
  object("Organization", {NewField("id", "ID"), NewField("organizationMembers", "User", true), NewField("", "Node")});
  object("Both", {NewField("id", "ID"), NewField("avatarUrl", "Int")});
  iface("Node", {NewField("id", "ID"), NewField("Users", "User", true)});
  iface("Both", {NewField("id", "ID!"), NewField("createdAtDate", "Both")});
  doc.Types.Set("Users", nullptr);
  return doc;
}

// Every answer reads exactly as the document's own collections answer.
TEST(SchemaLookupTest, AgreesWithTheCollections) {
  const SchemaDocument doc = Document();
  const SchemaLookup lookup(doc);
  EXPECT_TRUE(lookup.BuiltFor(doc));
  int types = 0;
  int fields = 0;
  for (const std::string& type_name : Names()) {
    SCOPED_TRACE("type " + type_name);
    const int32_t id = lookup.TypeId(type_name);
    const bool known = doc.Types.Has(type_name) || doc.Interfaces.Has(type_name);
    if (known) {
      ASSERT_GE(id, 0);
    }
    if (id < 0) continue;
    ++types;
    const SchemaLookup::TypeEntry& entry = lookup.Type(id);
    EXPECT_EQ(entry.Name, type_name);
    EXPECT_EQ(entry.Object, doc.Types.Get(type_name));
    EXPECT_EQ(entry.Interface, doc.Interfaces.Get(type_name));
    for (const std::string& field_name : Names()) {
      SCOPED_TRACE("field " + field_name);
      const Type* object = doc.Types.Get(type_name);
      const Interface* iface = doc.Interfaces.Get(type_name);
      const Field* want_object = object != nullptr ? object->Fields.Get(field_name) : nullptr;
      const Field* want_iface = iface != nullptr ? iface->Fields.Get(field_name) : nullptr;
      const SchemaLookup::FieldEntry* got_object = lookup.ObjectField(id, field_name);
      const SchemaLookup::FieldEntry* got_iface = lookup.InterfaceField(id, field_name);
      EXPECT_EQ(got_object != nullptr ? got_object->Definition : nullptr, want_object);
      EXPECT_EQ(got_iface != nullptr ? got_iface->Definition : nullptr, want_iface);
      for (const SchemaLookup::FieldEntry* got : {got_object, got_iface}) {
        if (got == nullptr) continue;
        ++fields;
        const std::string_view type = got->Definition->Type.Name();
        EXPECT_EQ(got->TypeName, type);
        ASSERT_GE(got->TypeId, 0);  // every field's type is numbered
        EXPECT_EQ(got->TypeId, lookup.TypeId(type));
        EXPECT_EQ(lookup.Type(got->TypeId).Name, type);
        EXPECT_EQ(got->ObjectId, doc.Types.Get(type) != nullptr ? got->TypeId : -1);
      }
    }
  }
  EXPECT_EQ(types, 7);  // "Users" among them, for a null node; "Missing", a field's type only
  // Named by fields only, and named by nothing.
  for (const std::string_view name : {"ID!", "String", "Int", "ID"}) EXPECT_GE(lookup.TypeId(name), 0) << name;
  for (const std::string_view name : {"Label", "Strin", "IDs", ""}) EXPECT_EQ(lookup.TypeId(name), -1) << name;
  EXPECT_EQ(lookup.TypeCount(), 11);
  EXPECT_EQ(fields, 20);

  // A copy carries the lookup of the document it was copied from.
  SchemaDocument copy = doc;
  EXPECT_FALSE(lookup.BuiltFor(copy));
}

// Answers stay readable when the document drops what they point to.
TEST(SchemaLookupTest, OutlivesTheNodesOfItsDocument) {
  SchemaDocument doc = Document();
  const SchemaLookup lookup(doc);
  doc.Types.clear();
  doc.Interfaces.clear();
  const int32_t user = lookup.TypeId("User");
  ASSERT_GE(user, 0);
  ASSERT_NE(lookup.Type(user).Object, nullptr);
  EXPECT_EQ(lookup.Type(user).Object->Name, "User");
  const SchemaLookup::FieldEntry* f = lookup.ObjectField(user, "Xame");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Definition->Name, "nameABCDE");
  EXPECT_EQ(f->TypeName, "Organization");
  EXPECT_EQ(f->ObjectId, lookup.TypeId("Organization"));
}

}  // namespace
}  // namespace quorb::gql::schema::schema_ast
