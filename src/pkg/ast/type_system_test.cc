/*
 * Checks how a Document stores type system definitions and how extensions are merged into them. A
 * test typically imports parts such as fields, directives and types first, gets back int32 refs,
 * and passes those refs into the definition that uses them. It then reads the result through the
 * Document's accessors, its name index and its root node list. Refs are positions in storage of
 * one Document, so they mean nothing in another. Two merge paths are covered: extending an
 * existing definition in place, and creating a new definition from an extension.
 */
#include <gtest/gtest.h>

#include "pkg/ast/document.h"
#include "pkg/ast/test_builders.h"

namespace quorb::pkg::ast {
namespace {

using namespace testing;  // NOLINT: the shape builders

// Copies a span into a vector, since std::span has no equality operator for EXPECT_EQ to use. The
// copy also stays usable when the test later adds to the document.
std::vector<int32_t> V(std::span<const int32_t> s) { return std::vector<int32_t>(s.begin(), s.end()); }
std::vector<Node> V(std::span<const Node> s) { return std::vector<Node>(s.begin(), s.end()); }

// Field definitions typed String, one per name.
std::vector<int32_t> Fields(Document& d, std::initializer_list<std::string_view> names) {
  // Refs come back in the order of the names, so callers can use them by position. A name passed
  // in a later call gets a new definition and a new ref, which lets the merge tests build two
  // distinct "id" fields. The fields belong to no type until their refs are put in a type's list.
  std::vector<int32_t> out;
  for (std::string_view n : names) out.push_back(d.ImportFieldDefinition(n, "", d.AddNamedType("String"), {}, {}));
  return out;
}

// Turns refs into names in list order, keeping duplicates, so that a merged list can be compared
// by content. The views own no bytes; compare them before the document is changed again.
std::vector<std::string_view> FieldNames(const Document& d, std::span<const int32_t> refs) {
  std::vector<std::string_view> out;
  for (int32_t r : refs) out.push_back(d.FieldDefinitionNameBytes(r));
  return out;
}

// Builds the extension by hand, so the Has flags must be set to agree with the lists. Each list
// gets its own NewList storage. The root node is added last because it carries the ref of the
// stored extension; from then on the extension can be found under its type name, as the tests on
// filing order rely on.
int32_t ObjectExtension(Document& d, std::string_view name, std::vector<int32_t> fields,
                        std::vector<int32_t> directives, std::vector<int32_t> interfaces) {
  ObjectTypeExtension ext;
  ext.ObjectTypeDefinition.Name = d.Input.AppendInputString(name);
  ext.ObjectTypeDefinition.FieldsDefinition.Refs = d.Refs.NewList(fields);
  ext.ObjectTypeDefinition.HasFieldDefinitions = !fields.empty();
  ext.ObjectTypeDefinition.Directives.Refs = d.Refs.NewList(directives);
  ext.ObjectTypeDefinition.HasDirectives = !directives.empty();
  ext.ObjectTypeDefinition.ImplementsInterfaces.Refs = d.Refs.NewList(interfaces);
  const int32_t ref = d.AddObjectTypeDefinitionExtension(ext);
  d.AddRootNode(Node{NodeKindObjectTypeExtension, ref});
  return ref;
}

TEST(ObjectTypeTest, ImportReadAndTests) {
  Document d;
  // Seeds the input with one byte so the RawBytes check below shows what the import appends: "#"
  // followed by "Empty", and nothing for the empty description.
  ASSERT_FALSE(d.Input.ResetInputString("#"));
  const int32_t plain = d.ImportObjectTypeDefinitionWithDirectives("Empty", "", {}, {}, {});
  EXPECT_FALSE(d.ObjectTypeDefinitions[plain].Description.IsDefined);
  EXPECT_FALSE(d.ObjectTypeDefinitions[plain].HasFieldDefinitions);
  EXPECT_FALSE(d.ObjectTypeDefinitions[plain].HasDirectives);
  EXPECT_EQ(d.Input.RawBytes(), "#Empty");
  EXPECT_FALSE(d.ObjectTypeDefinitionHasField(plain, "id"));

  const std::vector<int32_t> fields = Fields(d, {"id"});
  // The interface types are wrapped on purpose, as Node! and [Entity]. The lookups below must look
  // through the wrapper to the name inside.
  const std::vector<int32_t> interfaces = {d.AddNonNullNamedType("Node"), d.AddListType(d.AddNamedType("Entity"))};
  const int32_t user = d.ImportObjectTypeDefinition("User", "A user", fields, interfaces);
  EXPECT_EQ(d.ObjectTypeDefinitionNameString(user), "User");
  EXPECT_EQ(d.ObjectTypeDescriptionNameString(user), "A user");
  EXPECT_EQ(d.Input.ByteSlice(d.ObjectTypeDefinitionNameRef(user)), "User");
  EXPECT_TRUE(d.ObjectTypeDefinitionHasField(user, "id"));
  // Field names are compared with case: "id" is found, "ID" is not.
  EXPECT_FALSE(d.ObjectTypeDefinitionHasField(user, "ID"));
  EXPECT_TRUE(d.ObjectTypeDefinitionImplementsInterface(user, "Node"));    // through non-null
  EXPECT_TRUE(d.ObjectTypeDefinitionImplementsInterface(user, "Entity"));  // through a list
  EXPECT_FALSE(d.ObjectTypeDefinitionImplementsInterface(plain, "Node"));
  EXPECT_EQ(d.NodeByNameStr("User").first, (Node{NodeKindObjectTypeDefinition, user}));
  EXPECT_EQ(d.RootNodes.back(), (Node{NodeKindObjectTypeDefinition, user}));
}

TEST(ObjectTypeTest, MergeExtensions) {
  Document d;
  const int32_t node_iface = d.AddNamedType("Node");
  const int32_t def = d.ImportObjectTypeDefinition("User", "", Fields(d, {"id"}), std::vector<int32_t>{node_iface});
  const int32_t dir = d.ImportDirective("key", {});
  // An extension with directives alone must turn on HasDirectives and leave the field list as it
  // was, with just "id".
  const int32_t only_dirs = ObjectExtension(d, "User", {}, {dir}, {});
  d.ExtendObjectTypeDefinitionByObjectTypeExtension(def, only_dirs);
  EXPECT_TRUE(d.ObjectTypeDefinitions[def].HasDirectives);
  EXPECT_EQ(FieldNames(d, d.Refs.View(d.ObjectTypeDefinitions[def].FieldsDefinition.Refs)),
            (std::vector<std::string_view>{"id"}));

  // Merging appends and does not drop duplicates. Fields go from id to id, name and then id, name,
  // id. The interface list grows from the definition's own Node entry to three entries, all named
  // Node.
  const int32_t e1 = ObjectExtension(d, "User", Fields(d, {"name"}), {}, {d.AddNamedType("Node")});
  const int32_t e2 = ObjectExtension(d, "User", Fields(d, {"id"}), {}, {d.AddNamedType("Node")});
  d.ExtendObjectTypeDefinitionByObjectTypeExtension(def, e1);
  d.ExtendObjectTypeDefinitionByObjectTypeExtension(def, e2);
  EXPECT_EQ(FieldNames(d, d.Refs.View(d.ObjectTypeDefinitions[def].FieldsDefinition.Refs)),
            (std::vector<std::string_view>{"id", "name", "id"}));
  const auto ifaces = d.Refs.View(d.ObjectTypeDefinitions[def].ImplementsInterfaces.Refs);
  ASSERT_EQ(ifaces.size(), 3u);
  for (int32_t t : ifaces) EXPECT_EQ(d.TypeNameString(t), "Node");
  // Merged extensions are recorded in the order of the merge calls, including the one that brought
  // no fields.
  EXPECT_EQ(d.Index.MergedTypeExtensions,
            (std::vector<Node>{{NodeKindObjectTypeExtension, only_dirs}, {NodeKindObjectTypeExtension, e1},
                               {NodeKindObjectTypeExtension, e2}}));
}

TEST(ObjectTypeTest, ImportAndExtendFilesAfterTheExtension) {
  Document d;
  const int32_t ext = ObjectExtension(d, "User", Fields(d, {"id"}), {}, {});
  // No User definition exists yet, so this call creates one from the extension. The extension was
  // filed under the name first, which puts it at list[0] and the new definition at list[1].
  d.ImportAndExtendObjectTypeDefinitionByObjectTypeExtension(ext);
  const auto list = V(d.Index.NodesByNameStr("User").first);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Node{NodeKindObjectTypeExtension, ext}));
  EXPECT_EQ(list[1].Kind, NodeKindObjectTypeDefinition);
  EXPECT_EQ(d.ObjectTypeDefinitionNameString(list[1].Ref), "User");
  // The new definition owns its list.
  d.Refs.Append(d.ObjectTypeDefinitions[list[1].Ref].FieldsDefinition.Refs, 99);
  // The 99 is not a real field ref; just the list length is looked at. If the definition shared
  // the extension's list, the size here would be 2.
  EXPECT_EQ(d.Refs.View(d.ObjectTypeExtensions[ext].ObjectTypeDefinition.FieldsDefinition.Refs).size(), 1u);
  EXPECT_EQ(d.Index.MergedTypeExtensions.back(), (Node{NodeKindObjectTypeExtension, ext}));
}

TEST(ObjectTypeTest, Remove) {
  Document d;
  // Removal returns false for an unknown name, and also for a name that belongs to another kind of
  // type, as with the interface below.
  EXPECT_FALSE(d.RemoveObjectTypeDefinition("Nope"));
  InterfaceType(d, "Iface", {});
  EXPECT_FALSE(d.RemoveObjectTypeDefinition("Iface"));
  const int32_t ext = ObjectExtension(d, "Ext", {}, {}, {});
  const int32_t ext_def = d.ImportObjectTypeDefinition("Ext", "", {}, {});
  EXPECT_FALSE(d.RemoveObjectTypeDefinition("Ext"));  // the first filed node is the extension
  (void)ext;
  (void)ext_def;
  // The query type name is set in the index before the removal, to show that removing the type of
  // that name clears it again.
  d.Index.QueryTypeName = "Query";
  const int32_t q = d.ImportObjectTypeDefinition("Query", "", {}, {});
  EXPECT_TRUE(d.RemoveObjectTypeDefinition("Query"));
  EXPECT_FALSE(d.NodeByNameStr("Query").second);
  EXPECT_EQ(std::count(d.RootNodes.begin(), d.RootNodes.end(), Node{NodeKindObjectTypeDefinition, q}), 0);
  EXPECT_EQ(d.Index.QueryTypeName, "");
  // Removal takes the node out of the name index and the root nodes but leaves the definition in
  // its storage. The old ref can therefore still be read, and refs to other definitions do not
  // shift.
  EXPECT_EQ(d.ObjectTypeDefinitionNameString(q), "Query");
}

TEST(FieldDefinitionTest, Operations) {
  Document d;
  const std::vector<int32_t> f = Fields(d, {"a", "b"});
  const int32_t type = d.ImportObjectTypeDefinition("T", "", f, {});
  const Node t{NodeKindObjectTypeDefinition, type};
  EXPECT_TRUE(d.FieldDefinitionIsFirst(f[0], t));
  EXPECT_TRUE(d.FieldDefinitionIsLast(f[1], t));
  EXPECT_FALSE(d.FieldDefinitionIsFirst(f[1], t));
  // The document holds no union extension, so the kind must settle the answer before ref 0 is used
  // to read anything.
  EXPECT_FALSE(d.FieldDefinitionIsFirst(f[0], Node{NodeKindUnionTypeExtension, 0}));
  // The same field ref is now in two types. First and last are judged against the node passed in:
  // f[0] is the first of two in T, but both first and last in S.
  const int32_t single = d.ImportObjectTypeDefinition("S", "", std::vector<int32_t>{f[0]}, {});
  EXPECT_TRUE(d.FieldDefinitionIsFirst(f[0], Node{NodeKindObjectTypeDefinition, single}));
  EXPECT_TRUE(d.FieldDefinitionIsLast(f[0], Node{NodeKindObjectTypeDefinition, single}));
  const int32_t empty = d.ImportObjectTypeDefinition("E", "", {}, {});
  // An empty field list has no last entry, so the answer is false and the list must not be
  // indexed.
  EXPECT_FALSE(d.FieldDefinitionIsLast(f[0], Node{NodeKindObjectTypeDefinition, empty}));

  // Two directives share a name, and the lookup returns the first in list order, d1. When nothing
  // matches it returns 0 with false; since 0 can also be a real ref, callers must test the bool.
  const int32_t d1 = d.ImportDirective("tag", {});
  const int32_t d2 = d.ImportDirective("tag", {});
  const int32_t with_dirs = d.ImportFieldDefinition("x", "doc", d.AddNamedType("Int"), {}, std::vector<int32_t>{d1, d2});
  EXPECT_EQ(d.FieldDefinitionDirectiveByName(with_dirs, "tag"), std::make_pair(d1, true));
  EXPECT_EQ(d.FieldDefinitionDirectiveByName(f[0], "tag"), std::make_pair(0, false));
  EXPECT_TRUE(d.FieldDefinitionHasNamedDirective(with_dirs, "tag"));
  EXPECT_EQ(d.FieldDefinitionDescriptionString(with_dirs), "doc");
  EXPECT_FALSE(d.FieldDefinitionHasArgumentsDefinitions(f[0]));
  EXPECT_FALSE(d.FieldDefinitionHasDirectives(f[0]));
  EXPECT_TRUE(d.FieldDefinitionsContainField(f, "b"));
  EXPECT_FALSE(d.FieldDefinitionsContainField(f, "B"));

  {  // removal
    // Each ref given removes one occurrence, the earliest. With the list a, b, a, removing a
    // leaves b, a.
    const int32_t r = d.ImportObjectTypeDefinition("R", "", std::vector<int32_t>{f[0], f[1], f[0]}, {});
    d.RemoveFieldDefinitionsFromObjectTypeDefinition(std::vector<int32_t>{f[0]}, r);
    EXPECT_EQ(V(d.Refs.View(d.ObjectTypeDefinitions[r].FieldsDefinition.Refs)), (std::vector<int32_t>{f[1], f[0]}));
    // The 77 is not in the list and is ignored. Once the last field is gone the flag must be
    // cleared too, or the type would still claim to have fields.
    d.RemoveFieldDefinitionsFromObjectTypeDefinition(std::vector<int32_t>{f[1], f[0], 77}, r);
    EXPECT_TRUE(d.ObjectTypeDefinitions[r].FieldsDefinition.Refs.empty());
    EXPECT_FALSE(d.ObjectTypeDefinitions[r].HasFieldDefinitions);
  }
}

TEST(FieldDefinitionTest, TypeNodeAndResolverName) {
  Document d;
  // The type reads [User!]!, so finding the node means unwrapping non-null, list and non-null
  // before the name is looked up.
  const int32_t user_type = d.AddNonNullType(d.AddListType(d.AddNonNullNamedType("User")));
  const int32_t to_user = d.ImportFieldDefinition("users", "", user_type, {}, {});
  // Both fields are imported before User exists. The type node is looked up by name when asked
  // for, so the first field resolves once User is imported, while Missing never is and gives
  // InvalidNode.
  const int32_t to_nothing = d.ImportFieldDefinition("x", "", d.AddNamedType("Missing"), {}, {});
  const int32_t user = d.ImportObjectTypeDefinition("User", "", {}, {});
  EXPECT_EQ(d.FieldDefinitionTypeNode(to_user), (Node{NodeKindObjectTypeDefinition, user}));
  EXPECT_EQ(d.FieldDefinitionTypeNode(to_nothing), InvalidNode);

  // The object type whose name equals QueryTypeName resolves to "query" instead of its own name.
  // The interface also called Root keeps "Root", so the kind counts as well as the name.
  d.Index.QueryTypeName = "Root";
  const int32_t root = d.ImportObjectTypeDefinition("Root", "", {}, {});
  const int32_t root_iface = d.ImportInterfaceTypeDefinition("Root", "", {});
  EXPECT_EQ(d.FieldDefinitionResolverTypeName(Node{NodeKindObjectTypeDefinition, root}), "query");
  EXPECT_EQ(d.FieldDefinitionResolverTypeName(Node{NodeKindInterfaceTypeDefinition, root_iface}), "Root");
  EXPECT_EQ(d.FieldDefinitionResolverTypeName(Node{NodeKindObjectTypeDefinition, user}), "User");
}

TEST(InterfaceTest, ImplementedByRootNodes) {
  Document d;
  const int32_t node_iface = d.ImportInterfaceTypeDefinition("Node", "", {});
  const int32_t lonely = d.ImportInterfaceTypeDefinition("Lonely", "", {});
  // User names Node twice but must be listed once. The three expected results are User, Entity and
  // the node filed for Post.
  const int32_t user = d.ImportObjectTypeDefinition("User", "", {}, std::vector<int32_t>{d.AddNamedType("Node"), d.AddNamedType("Node")});
  const int32_t entity = d.ImportInterfaceTypeDefinitionWithDirectives("Entity", "", {}, std::vector<int32_t>{d.AddNamedType("Node")}, {});
  // Post is first filed by an extension: that node is listed.
  const int32_t post_ext = ObjectExtension(d, "Post", {}, {}, {});
  const int32_t post = d.ImportObjectTypeDefinition("Post", "", {}, std::vector<int32_t>{d.AddNamedType("Node")});
  (void)post;
  const std::vector<Node> got = d.InterfaceTypeDefinitionImplementedByRootNodes(node_iface);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::find(got.begin(), got.end(), Node{NodeKindObjectTypeDefinition, user}) != got.end());
  EXPECT_TRUE(std::find(got.begin(), got.end(), Node{NodeKindInterfaceTypeDefinition, entity}) != got.end());
  EXPECT_TRUE(std::find(got.begin(), got.end(), Node{NodeKindObjectTypeExtension, post_ext}) != got.end());
  // Results are ordered by ref across kinds. Refs count separately for each kind, so two nodes of
  // different kinds can tie, and the comparison allows that.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Node& a, const Node& b) { return a.Ref < b.Ref; }));
  EXPECT_TRUE(d.InterfaceTypeDefinitionImplementedByRootNodes(lonely).empty());
  // The interfaces an interface implements are kept.
  EXPECT_TRUE(d.InterfaceTypeDefinitionImplementsInterface(entity, "Node"));
  EXPECT_TRUE(d.Refs.View(d.InterfaceTypeDefinitions[node_iface].ImplementsInterfaces.Refs).empty());
}

TEST(InterfaceTest, MergeKeepsImplementedInterfaces) {
  Document d;
  const int32_t def = d.ImportInterfaceTypeDefinition("I", "", Fields(d, {"a"}));
  InterfaceTypeExtension ext;
  ext.InterfaceTypeDefinition.Name = d.Input.AppendInputString("I");
  // Implemented interfaces are set with no flag beside them, unlike the fields, which need
  // HasFieldDefinitions.
  ext.InterfaceTypeDefinition.ImplementsInterfaces.Refs = d.Refs.NewList(std::vector<int32_t>{d.AddNamedType("Node")});
  ext.InterfaceTypeDefinition.FieldsDefinition.Refs = d.Refs.NewList(Fields(d, {"b"}));
  ext.InterfaceTypeDefinition.HasFieldDefinitions = true;
  const int32_t e = d.AddInterfaceTypeExtension(ext);
  d.ExtendInterfaceTypeDefinitionByInterfaceTypeExtension(def, e);
  EXPECT_TRUE(d.InterfaceTypeDefinitionImplementsInterface(def, "Node"));
  EXPECT_EQ(FieldNames(d, d.Refs.View(d.InterfaceTypeDefinitions[def].FieldsDefinition.Refs)),
            (std::vector<std::string_view>{"a", "b"}));
  // The same extension is used a second time, now to create a definition, which becomes the last
  // root node. The merge record does not drop duplicates, so it ends with two entries for this one
  // extension.
  d.ImportAndExtendInterfaceTypeDefinitionByInterfaceTypeExtension(e);
  const Node created = d.RootNodes.back();
  EXPECT_TRUE(d.InterfaceTypeDefinitionImplementsInterface(created.Ref, "Node"));
  EXPECT_EQ(d.Index.MergedTypeExtensions.size(), 2u);
}

TEST(UnionTest, MembersMergeAndFirstLast) {
  Document d;
  const int32_t a = d.AddNamedType("A"), b = d.AddNamedType("B");
  const int32_t u = d.ImportUnionTypeDefinition("U", "", std::vector<int32_t>{a, b});
  const Node un{NodeKindUnionTypeDefinition, u};
  EXPECT_TRUE(d.UnionMemberTypeIsFirst(a, un));
  EXPECT_TRUE(d.UnionMemberTypeIsLast(b, un));
  // A node of another kind gives false, and no interface exists at ref 0 to read. An empty union
  // below gives false as well.
  EXPECT_FALSE(d.UnionMemberTypeIsFirst(a, Node{NodeKindInterfaceTypeDefinition, 0}));
  const int32_t empty = d.ImportUnionTypeDefinition("E", "", {});
  EXPECT_FALSE(d.UnionMemberTypeIsFirst(a, Node{NodeKindUnionTypeDefinition, empty}));
  EXPECT_FALSE(d.UnionTypeDefinitionHasField(u, "a"));

  UnionTypeExtension members;
  members.UnionTypeDefinition.Name = d.Input.AppendInputString("U");
  members.UnionTypeDefinition.UnionMemberTypes.Refs = d.Refs.NewList(std::vector<int32_t>{d.AddNamedType("C")});
  members.UnionTypeDefinition.HasUnionMemberTypes = true;
  UnionTypeExtension dirs_only;
  dirs_only.UnionTypeDefinition.Name = d.Input.AppendInputString("U");
  dirs_only.UnionTypeDefinition.Directives.Refs = d.Refs.NewList(std::vector<int32_t>{d.ImportDirective("x", {})});
  dirs_only.UnionTypeDefinition.HasDirectives = true;
  // Pushed straight into storage, these two extensions have refs 0 and 1 and are not added as root
  // nodes. Merging needs just the ref.
  d.UnionTypeExtensions.push_back(members);
  d.UnionTypeExtensions.push_back(dirs_only);
  // The first merge appends C after A and B. The second has no members, so it leaves that list
  // alone and turns on the directives flag.
  d.ExtendUnionTypeDefinitionByUnionTypeExtension(u, 0);
  d.ExtendUnionTypeDefinitionByUnionTypeExtension(u, 1);
  std::vector<std::string_view> names;
  for (int32_t t : d.Refs.View(d.UnionTypeDefinitions[u].UnionMemberTypes.Refs)) names.push_back(d.TypeNameBytes(t));
  EXPECT_EQ(names, (std::vector<std::string_view>{"A", "B", "C"}));
  EXPECT_TRUE(d.UnionTypeDefinitionHasDirectives(u));
  d.ImportAndExtendUnionTypeDefinitionByUnionTypeExtension(0);
  EXPECT_EQ(d.UnionTypeDefinitionNameString(d.RootNodes.back().Ref), "U");
}

TEST(InputObjectTest, ValuesDefaultsAndOptional) {
  Document d;
  const int32_t limit = d.ImportInputValueDefinition("limit", "how many", d.AddNamedType("Int"),
                                                     DefaultValue{true, Int(d, "10")});
  // The description's bytes stand before the name's.
  EXPECT_LT(d.InputValueDefinitions[limit].Description.Content.Start, d.InputValueDefinitions[limit].Name.Start);
  const int32_t filter = d.ImportInputObjectTypeDefinition("Filter", "", std::vector<int32_t>{limit});
  EXPECT_EQ(d.InputObjectTypeDefinitionInputValueDefinitionByName(filter, "limit"), limit);
  EXPECT_EQ(d.InputObjectTypeDefinitionInputValueDefinitionByName(filter, "other"), -1);
  // One row for each lookup: the type and field to ask for, then the expected answer from the
  // int64, float, string and bool getters.
  struct Case {
    std::string_view type, field;
    int64_t i;
    float f;
    std::string_view s;
    bool b;
  };
  ObjectType(d, "Obj", {"limit"});
  // The default is the integer 10, so just the int64 getter returns it, and the others give their
  // fallback: -1, an empty string or false. The same fallbacks apply when the name belongs to an
  // object type, the type is missing, or the field is missing.
  for (const Case& c : {Case{"Filter", "limit", 10, -1.0f, "", false}, Case{"Obj", "limit", -1, -1.0f, "", false},
                        Case{"Missing", "limit", -1, -1.0f, "", false}, Case{"Filter", "nope", -1, -1.0f, "", false}}) {
    EXPECT_EQ(d.InputObjectTypeDefinitionInputValueDefinitionDefaultValueInt64(c.type, c.field), c.i) << c.type;
    EXPECT_EQ(d.InputObjectTypeDefinitionInputValueDefinitionDefaultValueFloat32(c.type, c.field), c.f) << c.type;
    EXPECT_EQ(d.InputObjectTypeDefinitionInputValueDefinitionDefaultValueString(c.type, c.field), c.s) << c.type;
    EXPECT_EQ(d.InputObjectTypeDefinitionInputValueDefinitionDefaultValueBool(c.type, c.field), c.b) << c.type;
  }

  const int32_t no_default = d.ImportInputValueDefinition("id", "", d.AddNonNullNamedType("ID"), DefaultValue{});
  EXPECT_FALSE(d.InputValueDefinitionHasDefaultValue(no_default));
  // Without a default the value comes back as kind 0 and ref 0. Ask
  // InputValueDefinitionHasDefaultValue first, as ref 0 alone does not tell the two cases apart.
  EXPECT_EQ(d.InputValueDefinitionDefaultValue(no_default).Kind, 0);
  EXPECT_EQ(d.InputValueDefinitionDefaultValue(no_default).Ref, 0);
  struct Opt {
    int32_t type;
    bool with_default, optional;
  };
  // An argument is required when its outermost type is non-null and it has no default. ID! is
  // required, ID! with a default is optional, ID is optional, and [ID!] is optional because the
  // list itself may be null.
  for (const Opt& o : {Opt{d.AddNonNullNamedType("ID"), false, false}, Opt{d.AddNonNullNamedType("ID"), true, true},
                       Opt{d.AddNamedType("ID"), false, true}, Opt{d.AddListType(d.AddNonNullNamedType("ID")), false, true}}) {
    // An integer value is passed even when with_default is false, so the flag alone must decide
    // whether there is a default.
    const int32_t r = d.ImportInputValueDefinition("a", "", o.type, DefaultValue{o.with_default, Int(d, "1")});
    EXPECT_EQ(d.InputValueDefinitionArgumentIsOptional(r), o.optional);
  }

  // The directive test consults the flag first.
  const int32_t tagged = d.ImportInputValueDefinition("t", "", d.AddNamedType("ID"), DefaultValue{});
  // This fills the list without setting the flag, so the lookup below finds nothing. Adding an
  // unrelated directive through AddDirectiveToNode sets the flag, and then "deprecated" is found
  // too.
  d.Refs.Append(d.InputValueDefinitions[tagged].Directives.Refs, d.ImportDirective("deprecated", {}));
  EXPECT_FALSE(d.InputValueDefinitionHasDirective(tagged, "deprecated"));
  EXPECT_TRUE(d.AddDirectiveToNode(d.ImportDirective("x", {}), Node{NodeKindInputValueDefinition, tagged}));
  EXPECT_TRUE(d.InputValueDefinitionHasDirective(tagged, "deprecated"));
}

TEST(InputObjectTest, MergeOrder) {
  Document d;
  const int32_t first = d.ImportInputValueDefinition("first", "", d.AddNamedType("Int"), {});
  const int32_t last = d.ImportInputValueDefinition("last", "", d.AddNamedType("Int"), {});
  const int32_t after = d.ImportInputValueDefinition("after", "", d.AddNamedType("Int"), {});
  const int32_t def = d.ImportInputObjectTypeDefinition("P", "", std::vector<int32_t>{first, last});
  InputObjectTypeExtension ext;
  ext.InputObjectTypeDefinition.Name = d.Input.AppendInputString("P");
  ext.InputObjectTypeDefinition.InputFieldsDefinition.Refs = d.Refs.NewList(std::vector<int32_t>{after});
  ext.InputObjectTypeDefinition.HasInputFieldsDefinition = true;
  d.InputObjectTypeExtensions.push_back(ext);
  // Fields from the extension go after the definition's own, in order: first, last, after.
  d.ExtendInputObjectTypeDefinitionByInputObjectTypeExtension(def, 0);
  EXPECT_EQ(V(d.Refs.View(d.InputObjectTypeDefinitions[def].InputFieldsDefinition.Refs)),
            (std::vector<int32_t>{first, last, after}));
  EXPECT_EQ(d.Index.MergedTypeExtensions.back(), (Node{NodeKindInputObjectTypeExtension, 0}));
}

TEST(DirectiveDefinitionTest, Locations) {
  EXPECT_EQ(String(TypeSystemDirectiveLocationInputFieldDefinition), "TypeSystemDirectiveLocationInputFieldDefinition");
  // Valid locations run from 0 to 19, so 20 and -1 are just outside either end. String prints such
  // a number, while LiteralString gives an empty string; neither may index its table with it.
  EXPECT_EQ(String(static_cast<DirectiveLocation>(20)), "DirectiveLocation(20)");
  EXPECT_EQ(String(static_cast<DirectiveLocation>(-1)), "DirectiveLocation(-1)");
  EXPECT_EQ(LiteralString(DirectiveLocationUnknown), "");
  EXPECT_EQ(LiteralString(static_cast<DirectiveLocation>(20)), "");
  EXPECT_EQ(LiteralString(TypeSystemDirectiveLocationEnum), "ENUM");

  DirectiveLocations set;
  EXPECT_FALSE(set.SetFromRaw("FIELD"));
  EXPECT_TRUE(set.Get(ExecutableDirectiveLocationField));
  // Raw names are matched with case, and "UNKNOWN" is not accepted as a location. A failed call
  // must leave the set as it was, which the comparison with the copy checks.
  for (std::string_view bad : {"field", "UNKNOWN"}) {
    DirectiveLocations before = set;
    EXPECT_EQ(set.SetFromRaw(bad).Text(), "invalid directive location: " + std::string(bad));
    EXPECT_EQ(set.locations, before.locations);
  }
  set.Set(TypeSystemDirectiveLocationFieldDefinition);
  DirectiveLocationIterable it = set.Iterable();
  std::vector<int> seen;
  while (it.Next()) seen.push_back(it.Value());
  // Iteration goes upward by location value, here 4 for the field and 12 for the field definition.
  // After Next returns false, Value still gives the last location found.
  EXPECT_EQ(seen, (std::vector<int>{4, 12}));
  EXPECT_EQ(it.Value(), 12);
  set.Unset(ExecutableDirectiveLocationField);
  EXPECT_FALSE(set.Get(ExecutableDirectiveLocationField));

  DirectiveLocations zero_only;
  // Slot 0 is skipped by the iteration, so a set with nothing else in it yields no locations.
  zero_only.locations[0] = true;
  DirectiveLocationIterable none = zero_only.Iterable();
  EXPECT_FALSE(none.Next());
}

TEST(DirectiveDefinitionTest, ImportAndArgumentLookups) {
  Document d;
  const std::vector<std::string_view> locations = {"FIELD", "bogus", "OBJECT"};
  // The unknown name "bogus" is passed over and the import still succeeds, leaving locations 4 and
  // 11.
  const int32_t auth1 = d.ImportDirectiveDefinition("auth", "", {}, locations);
  // This reference points into the document's storage. It is read only before the next directive
  // definition is imported, since adding one may move the elements.
  const DirectiveDefinition& def = d.DirectiveDefinitions[auth1];
  std::vector<int> set;
  for (int l = 0; l < 20; ++l) {
    if (def.DirectiveLocations.Get(static_cast<DirectiveLocation>(l))) set.push_back(l);
  }
  EXPECT_EQ(set, (std::vector<int>{4, 11}));
  EXPECT_FALSE(def.HasArgumentsDefinitions);
  EXPECT_FALSE(def.Repeatable.IsRepeatable);
  EXPECT_EQ(d.NodeByNameStr("auth").first, (Node{NodeKindDirectiveDefinition, auth1}));

  const int32_t role = d.ImportInputValueDefinition("role", "", d.AddNamedType("String"), {});
  // A second definition named "auth" is added, and just this one has the argument. The lookup must
  // go on past the first "auth" to find it.
  d.ImportDirectiveDefinition("auth", "", std::vector<int32_t>{role}, std::vector<std::string>{"FIELD"});
  EXPECT_EQ(d.DirectiveArgumentInputValueDefinition("auth", "role"), role);
  EXPECT_EQ(d.DirectiveArgumentInputValueDefinition("auth", "x"), -1);

  EXPECT_EQ(d.DirectiveDefinitionArgumentDefaultValueString("deprecated", "reason"), "");
  const int32_t reason = d.ImportInputValueDefinition("reason", "", d.AddNamedType("String"),
                                                      DefaultValue{true, Str(d, "No longer supported")});
  const int32_t weight = d.ImportInputValueDefinition("weight", "", d.AddNamedType("Int"),
                                                      DefaultValue{true, Int(d, "3")});
  d.ImportDirectiveDefinition("deprecated", "Marks it", std::vector<int32_t>{reason, weight},
                              std::vector<std::string_view>{"FIELD_DEFINITION"});
  EXPECT_EQ(d.DirectiveDefinitionArgumentDefaultValueString("deprecated", "reason"), "No longer supported");
  // The default of weight is the integer 3. The float getter does not convert it and gives -1, the
  // int64 getter gives 3, and the bool getter gives false.
  EXPECT_EQ(d.DirectiveDefinitionArgumentDefaultValueFloat32("deprecated", "weight"), -1.0f);
  EXPECT_EQ(d.DirectiveDefinitionArgumentDefaultValueInt64("deprecated", "weight"), 3);
  EXPECT_FALSE(d.DirectiveDefinitionArgumentDefaultValueBool("deprecated", "weight"));
  EXPECT_EQ(d.DirectiveDefinitionDescriptionString(d.RootNodes.back().Ref), "Marks it");
}

TEST(SchemaTest, SchemaDefinitionAndRootOperationTypes) {
  Document d;
  EXPECT_EQ(d.SchemaDefinitionRef(), -1);
  EXPECT_FALSE(d.HasSchemaDefinition());
  ObjectType(d, "Query", {});
  // The mutation name is set beforehand and then passed as empty to the import. An empty name
  // creates no entry and leaves the index alone, so the list has two entries and "M" stays.
  d.Index.MutationTypeName = "M";
  d.ImportSchemaDefinition("Query", "", "Subscription");
  // The schema node goes to the front of the root nodes, ahead of the Query object added earlier.
  EXPECT_EQ(d.RootNodes.front(), (Node{NodeKindSchemaDefinition, 0}));
  EXPECT_EQ(d.SchemaDefinitionRef(), 0);
  const auto list = V(d.Refs.View(d.SchemaDefinitions[0].RootOperationTypeDefinitions.Refs));
  ASSERT_EQ(list.size(), 2u);
  // The name string here is that of the operation type, not of the object type it points to.
  EXPECT_EQ(d.RootOperationTypeDefinitionNameString(list[0]), "OperationTypeQuery");
  EXPECT_EQ(d.RootOperationTypeDefinitions[list[1]].OperationType, OperationTypeSubscription);
  EXPECT_EQ(d.Index.QueryTypeName, "Query");
  EXPECT_EQ(d.Index.MutationTypeName, "M");
  EXPECT_EQ(d.Index.SubscriptionTypeName, "Subscription");
  const Node schema{NodeKindSchemaDefinition, 0};
  EXPECT_TRUE(d.RootOperationTypeDefinitionIsFirstInSchemaDefinition(list[0], schema));
  EXPECT_TRUE(d.RootOperationTypeDefinitionIsLastInSchemaDefinition(list[1], schema));
  EXPECT_FALSE(d.RootOperationTypeDefinitionIsFirstInSchemaDefinition(list[0], Node{NodeKindObjectTypeDefinition, 0}));
  EXPECT_FALSE(d.NodeByNameStr("").second);  // not filed in the name index

  Document empty;
  empty.ImportSchemaDefinition("", "", "");
  EXPECT_TRUE(empty.SchemaDefinitions[0].RootOperationTypeDefinitions.Refs.empty());
  EXPECT_FALSE(empty.RootOperationTypeDefinitionIsFirstInSchemaDefinition(0, Node{NodeKindSchemaDefinition, 0}));

  const int64_t len = d.Input.Length;
  // An unknown operation type is refused before the name is stored, so the input does not grow.
  EXPECT_EQ(d.ImportRootOperationTypeDefinition("X", OperationTypeUnknown), -1);
  EXPECT_EQ(d.Input.Length, len);
  const size_t count = d.RootOperationTypeDefinitions.size();
  // Here the refusal gives 0, not -1, and adds no entry. As 0 can also be a real ref, it does not
  // show failure by itself.
  EXPECT_EQ(d.CreateRootOperationTypeDefinition(OperationTypeUnknown, 1), 0);
  EXPECT_EQ(d.RootOperationTypeDefinitions.size(), count);
}

TEST(SchemaTest, CreateFromRootNodeUsesTheDefaultName) {
  Document d;
  ObjectType(d, "RootQuery", {});
  const int32_t r = d.CreateRootOperationTypeDefinition(OperationTypeQuery, 0);
  // The index receives the default name "Query", while the new entry keeps the object's own name,
  // "RootQuery".
  EXPECT_EQ(d.Index.QueryTypeName, "Query");
  EXPECT_EQ(d.Input.ByteSlice(d.RootOperationTypeDefinitions[r].NamedType.Name), "RootQuery");
}

TEST(SchemaTest, ReplacingRootOperationTypesLeavesNoDanglingRefs) {
  Document d;
  // A schema extension whose root operation type entry must survive.
  SchemaExtension ext;
  // This entry is stored before the schema's own entries and is referred to by the extension
  // alone. Replacing the schema's types must not delete or shift it, because the extension's list
  // holds its position.
  const int32_t sub = d.ImportRootOperationTypeDefinition("Sub", OperationTypeSubscription);
  ext.SchemaDefinition.RootOperationTypeDefinitions.Refs = d.Refs.NewList(std::vector<int32_t>{sub});
  d.SchemaExtensions.push_back(ext);
  d.AddSchemaDefinitionRootNode(SchemaDefinition{});
  // The empty subscription name adds no entry, so the schema ends with query and mutation.
  d.ReplaceRootOperationTypesOfSchemaDefinition(0, "Query", "Mutation", "");
  const auto list = V(d.Refs.View(d.SchemaDefinitions[0].RootOperationTypeDefinitions.Refs));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(d.RootOperationTypeDefinitions[list[0]].OperationType, OperationTypeQuery);
  EXPECT_EQ(d.RootOperationTypeDefinitions[list[1]].OperationType, OperationTypeMutation);
  EXPECT_EQ(d.Index.QueryTypeName, "Query");
  EXPECT_EQ(d.Index.MutationTypeName, "Mutation");
  // The extension's entry still names the subscription type.
  const int32_t kept = d.Refs.At(d.SchemaExtensions[0].SchemaDefinition.RootOperationTypeDefinitions.Refs, 0);
  EXPECT_EQ(d.RootOperationTypeDefinitions[kept].OperationType, OperationTypeSubscription);
  EXPECT_EQ(d.Input.ByteSlice(d.RootOperationTypeDefinitions[kept].NamedType.Name), "Sub");
}

TEST(SchemaTest, ReplaceOneRootOperationType) {
  Document d;
  ObjectType(d, "NewQuery", {});
  ScalarType(d, "Scalar");
  d.ImportSchemaDefinition("Query", "", "");
  const size_t entries = d.RootOperationTypeDefinitions.size();
  // Both calls must fail without adding an entry: the first names a scalar, not an object type,
  // and the second asks for a mutation, which this schema does not have.
  EXPECT_EQ(d.ReplaceRootOperationTypeDefinition("Scalar", OperationTypeQuery), std::make_pair(-1, false));
  EXPECT_EQ(d.ReplaceRootOperationTypeDefinition("NewQuery", OperationTypeMutation), std::make_pair(-1, false));
  EXPECT_EQ(d.RootOperationTypeDefinitions.size(), entries);
  auto [fresh, ok] = d.ReplaceRootOperationTypeDefinition("NewQuery", OperationTypeQuery);
  ASSERT_TRUE(ok);
  // The new entry takes the old one's place in the schema's list. The old entry stays in storage
  // with its type set to unknown, so refs to other entries keep their positions.
  EXPECT_EQ(d.Refs.At(d.SchemaDefinitions[0].RootOperationTypeDefinitions.Refs, 0), fresh);
  EXPECT_EQ(d.Input.ByteSlice(d.RootOperationTypeDefinitions[fresh].NamedType.Name), "NewQuery");
  EXPECT_EQ(d.Index.QueryTypeName, "NewQuery");
  EXPECT_EQ(d.RootOperationTypeDefinitions[0].OperationType, OperationTypeUnknown);  // retired
}

TEST(ScalarTest, ImportAndMerge) {
  Document d;
  const int32_t s = d.ImportScalarTypeDefinition("Date", "ISO date");
  EXPECT_EQ(d.ScalarTypeDefinitionNameString(s), "Date");
  EXPECT_EQ(d.ScalarTypeDefinitionDescriptionString(s), "ISO date");
  EXPECT_LT(d.ScalarTypeDefinitions[s].Description.Content.Start, d.ScalarTypeDefinitions[s].Name.Start);
  ScalarTypeExtension bare;
  bare.ScalarTypeDefinition.Name = d.Input.AppendInputString("Date");
  d.ScalarTypeExtensions.push_back(bare);
  // An extension with no directives must not turn on the flag, yet the merge is still recorded.
  d.ExtendScalarTypeDefinitionByScalarTypeExtension(s, 0);
  EXPECT_FALSE(d.ScalarTypeDefinitionHasDirectives(s));
  EXPECT_EQ(d.Index.MergedTypeExtensions, (std::vector<Node>{{NodeKindScalarTypeExtension, 0}}));
  d.ImportAndExtendScalarTypeDefinitionByScalarTypeExtension(0);
  EXPECT_EQ(d.ScalarTypeDefinitionNameString(d.RootNodes.back().Ref), "Date");
}

TEST(EnumTest, ValuesMergeAndFirstLast) {
  Document d;
  const int32_t dep1 = d.ImportDirective("deprecated", {});
  const int32_t dep2 = d.ImportDirective("deprecated", {});
  const int32_t asc = d.ImportEnumValueDefinition("ASC", "", std::vector<int32_t>{dep1, dep2});
  const int32_t desc = d.ImportEnumValueDefinition("DESC", "down", {});
  const size_t roots = d.RootNodes.size();
  // Enum values are stored without a root node and are not found by name in the index; they are
  // reached through their enum.
  EXPECT_EQ(roots, 0u);
  EXPECT_FALSE(d.NodeByNameStr("ASC").second);
  const int32_t order = d.ImportEnumTypeDefinition("Order", "", std::vector<int32_t>{asc, desc});
  EXPECT_TRUE(d.EnumTypeDefinitionContainsEnumValue(order, "DESC"));
  EXPECT_FALSE(d.EnumTypeDefinitionContainsEnumValue(order, "desc"));
  const int32_t none = d.ImportEnumTypeDefinition("None", "", {});
  EXPECT_FALSE(d.EnumTypeDefinitionContainsEnumValue(none, "ASC"));
  EXPECT_EQ(d.EnumValueDefinitionDirectiveByName(asc, "deprecated"), std::make_pair(dep1, true));
  EXPECT_EQ(d.EnumValueDefinitionDirectiveByName(desc, "deprecated"), std::make_pair(0, false));
  EXPECT_EQ(d.EnumValueDefinitionDescriptionString(desc), "down");
  EXPECT_TRUE(d.EnumValueDefinitionIsFirst(asc, Node{NodeKindEnumTypeDefinition, order}));
  EXPECT_TRUE(d.EnumValueDefinitionIsLast(desc, Node{NodeKindEnumTypeDefinition, order}));
  EXPECT_FALSE(d.EnumValueDefinitionIsFirst(asc, Node{NodeKindEnumTypeDefinition, none}));
  EXPECT_FALSE(d.EnumValueDefinitionIsFirst(asc, Node{NodeKindObjectTypeDefinition, 0}));

  const int32_t admin = d.ImportEnumValueDefinition("ADMIN", "", {});
  const int32_t role = d.ImportEnumTypeDefinition("Role", "", std::vector<int32_t>{admin});
  EnumTypeExtension ext;
  ext.EnumTypeDefinition.Name = d.Input.AppendInputString("Role");
  // The extension holds the same value ref as the enum, so the merged list is admin, admin:
  // merging does not remove duplicates. The second, empty extension adds no values but is still
  // recorded, which makes two merges.
  ext.EnumTypeDefinition.EnumValuesDefinition.Refs = d.Refs.NewList(std::vector<int32_t>{admin});
  ext.EnumTypeDefinition.HasEnumValuesDefinition = true;
  d.EnumTypeExtensions.push_back(ext);
  EnumTypeExtension nothing;
  nothing.EnumTypeDefinition.Name = d.Input.AppendInputString("Role");
  d.EnumTypeExtensions.push_back(nothing);
  d.ExtendEnumTypeDefinitionByEnumTypeExtension(role, 0);
  d.ExtendEnumTypeDefinitionByEnumTypeExtension(role, 1);
  EXPECT_EQ(V(d.Refs.View(d.EnumTypeDefinitions[role].EnumValuesDefinition.Refs)), (std::vector<int32_t>{admin, admin}));
  EXPECT_FALSE(d.EnumTypeDefinitionHasDirectives(role));
  EXPECT_EQ(d.Index.MergedTypeExtensions.size(), 2u);

  // ImportAndExtend: the new definition's list is its own.
  d.RootNodes.clear();
  // The root nodes and the index are both emptied so that the extension is the first node filed
  // under "Role"; otherwise the earlier definition would come first. The stored extensions are
  // untouched, so ref 0 still works.
  d.Index.Reset();
  d.AddRootNode(Node{NodeKindEnumTypeExtension, 0});
  d.ImportAndExtendEnumTypeDefinitionByEnumTypeExtension(0);
  const auto filed = V(d.Index.NodesByNameStr("Role").first);
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0], (Node{NodeKindEnumTypeExtension, 0}));
  EXPECT_EQ(filed[1].Kind, NodeKindEnumTypeDefinition);
  // Appending to the new enum's list must leave the extension's list at one value, which shows
  // that the values were copied into a separate list.
  d.Refs.Append(d.EnumTypeDefinitions[filed[1].Ref].EnumValuesDefinition.Refs, desc);
  EXPECT_EQ(d.Refs.View(d.EnumTypeExtensions[0].EnumTypeDefinition.EnumValuesDefinition.Refs).size(), 1u);
}

}  // namespace
}  // namespace quorb::pkg::ast
