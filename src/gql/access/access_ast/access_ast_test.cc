/*
 * Checks the ordered map and the JSON form of an access document. The map tests build entries by
 * hand and look at order, lookup and the split between absent and empty. The JSON tests take text
 * through ParseJson and AccessDocumentFromJson, then inspect the records, compare the bytes
 * MarshalGQL writes, or match the error text of a refused document.
 */
#include "gql/access/access_ast/access_ast.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::gql::access::access_ast {
namespace {

using libs::base::JsonValue;
using libs::base::ParseJson;

// Returns null for a refused document, after a failure that does not stop the test, so callers
// assert on the pointer before using it. The decoded value dies on return, so reading the result
// also relies on the document holding no views into storage that value owns.
AccessDocumentPtr FromJsonText(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto doc = AccessDocumentFromJson(*v);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  return doc ? std::move(*doc) : nullptr;
}

// The result ends in the one line break MarshalGQL adds, which is why the expected texts end in
// "\n".
std::string Json(const AccessDocument& doc) {
  std::string out;
  doc.MarshalGQL(out);
  return out;
}

TEST(MapTest, OrderedIsByteOrderAndAbsentIsEmpty) {
  Arena arena;
  // The map stores pointers to these records and copies only the key and pointer pairs, so they
  // must outlive it, and Find gives back the very address of `a`.
  TypeDefinition b{"b", nullptr, ""}, upper_b{"B", nullptr, ""}, a{"a", nullptr, ""};
  std::vector<TypeMapPair> entries = {{"b", &b}, {"B", &upper_b}, {"a", &a}};
  TypeMap m = MakeMap(arena, entries);
  ASSERT_EQ(m.Ordered().size(), 3u);
  // Upper-case letters sort before lower-case ones in byte order: B is 0x42, a is 0x61, b is 0x62.
  EXPECT_EQ(m.Ordered()[0].Key, "B");
  EXPECT_EQ(m.Ordered()[1].Key, "a");
  EXPECT_EQ(m.Ordered()[2].Key, "b");
  EXPECT_EQ(m.Find("a"), &a);
  // The binary search stops at "B", the first key not less than "A"; the equality check then turns
  // that near miss into null.
  EXPECT_EQ(m.Find("A"), nullptr);

  TypeMap absent;
  EXPECT_TRUE(absent.Ordered().empty());
  EXPECT_FALSE(absent.present());
  std::vector<TypeMapPair> none;
  // Building from no entries still marks the map present, unlike the default constructor.
  TypeMap empty = MakeMap(arena, none);
  EXPECT_TRUE(empty.Ordered().empty());
  EXPECT_TRUE(empty.present());
}

TEST(MapTest, LaterEntryOfOneKeyWins) {
  Arena arena;
  TypeDefinition first{"first", nullptr, ""}, second{"second", nullptr, ""};
  // The stable sort gives A, T (first), T (second). An entry is dropped when its right neighbour
  // has the same key, so the second T stays; an unstable sort could leave either one.
  std::vector<TypeMapPair> entries = {{"T", &first}, {"A", &first}, {"T", &second}};
  TypeMap m = MakeMap(arena, entries);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.Find("T"), &second);
}

TEST(AccessDefinitionTypeTest, IsValid) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  for (const Case& c : {Case{"or", true}, Case{"and", true}, Case{"jwt", true}, Case{"var", true},
                        Case{"equal", true}, Case{"query", true}, Case{"anything", true}, Case{"", false},
                        Case{"AND", false}, Case{"Or", false}, Case{"any", false}, Case{"anything ", false}}) {
    EXPECT_EQ(AccessDefinitionType{c.text}.IsValid(), c.valid) << c.text;
  }
}

TEST(JsonFormTest, EmptyDocumentWritesNullMaps) {
  AccessDocument doc;
  EXPECT_EQ(Json(doc), R"({"Operations":null,"Types":null,"Inputs":null,"HasFullSelection":false})"
                       "\n");
}

// Every record and every field, in the documented key order.
constexpr std::string_view kFull =
    R"({"Operations":{"mutation":{"Operation":"mutation","SelectionSet":{"Fields":{},"FullSelection":2},)"
    R"("Position":{"Start":1,"End":9,"Line":2,"Column":3,"Source":{"Name":"admin","Content":"q\u003cx"}},"Error":""},)"
    R"("query":{"Operation":"query","SelectionSet":{"Fields":{"users":{"Name":"users",)"
    R"("Access":{"Type":"and","Value":"v","Path":["a","b"],"Args":[{"Type":"jwt","Value":"","Path":null,"Args":null}]},)"
    R"("Arguments":[{"Name":"filter","InputType":"UserFilter","Error":"note"}],)"
    R"("SelectionSet":{"Fields":null,"FullSelection":999},"TypeName":null,"Error":""},)"
    R"("viewer":{"Name":"viewer","Access":null,"Arguments":null,"SelectionSet":null,"TypeName":"User","Error":""}},)"
    R"("FullSelection":null},"Position":null,"Error":"blocked"}},)"
    R"("Types":{"User":{"Name":"User","SelectionSet":{"Fields":{"login":{"Name":"login","Access":null,)"
    R"("Arguments":[],"SelectionSet":null,"TypeName":null,"Error":""}},"FullSelection":null},"Error":""}},)"
    R"("Inputs":{"UserFilter":{"Name":"UserFilter","SelectionSet":null,"Error":"x"}},"HasFullSelection":true})"
    "\n";

TEST(JsonFormTest, ReadsBackEqual) {
  AccessDocumentPtr doc = FromJsonText(kFull);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(Json(*doc), kFull);
  const OperationDefinition* q = doc->Operations.Find("query");
  ASSERT_NE(q, nullptr);
  const Field* users = q->SelectionSet->Fields.Find("users");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->SelectionSet->FullSelection, 999);
  EXPECT_FALSE(users->SelectionSet->Fields.present());
  EXPECT_EQ(users->Access->Args[0].Type.Text, "jwt");
  const Field* login = doc->Types.Find("User")->SelectionSet->Fields.Find("login");
  // The difference between [] and null also reaches the canonical text: present but empty
  // arguments print as "login()", absent ones as "login".
  EXPECT_TRUE(login->Arguments.present());
  EXPECT_TRUE(login->Arguments.empty());
}

TEST(JsonFormTest, KeysMatchWithoutLetterCaseAndUnknownKeysAreIgnored) {
  // Types and Inputs are left out here, so a missing key must not be an error.
  AccessDocumentPtr doc = FromJsonText(
      R"({"operations":{"query":{"OPERATION":"query","selectionset":{"fields":{"a":{"name":"a","typename":"T"}},)"
      R"("fullSelection":1}}},"hasfullselection":true,"extra":[1,2]})");
  ASSERT_NE(doc, nullptr);
  const OperationDefinition* q = doc->Operations.Find("query");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Operation, "query");
  EXPECT_EQ(q->SelectionSet->FullSelection, 1);
  EXPECT_EQ(q->SelectionSet->Fields.Find("a")->TypeName, "T");
  EXPECT_TRUE(doc->HasFullSelection);
}

TEST(JsonFormTest, StringsAreEscapedAndInvalidUtf8Replaced) {
  AccessDocument doc;
  Arena& arena = doc.arena();
  // Created without arguments, the set has absent Fields and no wildcard, which gives the two
  // nulls in the expected text.
  auto* set = arena.New<SelectionSet>();
  // Str copies the bytes as they are, including the invalid 0xff, so the replacement is made when
  // the document is written.
  auto* block = arena.New<TypeDefinition>(TypeDefinition{arena.Str("T\"<\xff"), set, arena.Str("a\nb")});
  std::vector<TypeMapPair> entries = {{block->Name, block}};
  doc.Types = MakeMap(arena, entries);
  EXPECT_EQ(Json(doc),
            R"({"Operations":null,"Types":{"T\"\u003c\ufffd":{"Name":"T\"\u003c\ufffd","SelectionSet":{"Fields":null,)"
            R"("FullSelection":null},"Error":"a\nb"}},"Inputs":null,"HasFullSelection":false})"
            "\n");
}

TEST(JsonFormTest, RejectsValuesOfTheWrongKind) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The path in each message leads from the root to the refused value, and a refused root has no
  // path. A null block is an error, although a null map or selection set is accepted.
  const Case cases[] = {
      {R"([])", "access document: cannot read array into object"},
      {R"({"Operations":[]})", "access document: cannot read array into object at Operations"},
      {R"({"Operations":{"query":null}})", "access document: null entry at Operations.query"},
      {R"({"Types":{"T":{"Name":3}}})", "access document: cannot read number into string at Types.T.Name"},
      {R"({"Types":{"T":{"SelectionSet":{"FullSelection":1.5}}}})",
       "access document: cannot read number into integer at Types.T.SelectionSet.FullSelection"},
      {R"({"Types":{"T":{"SelectionSet":{"FullSelection":"2"}}}})",
       "access document: cannot read string into integer at Types.T.SelectionSet.FullSelection"},
      {R"({"Inputs":{"I":{"SelectionSet":{"Fields":{"a":{"Arguments":{}}}}}}})",
       "access document: cannot read object into array at Inputs.I.SelectionSet.Fields.a.Arguments"},
      {R"({"HasFullSelection":"yes"})", "access document: cannot read string into bool at HasFullSelection"},
  };
  for (const Case& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v) << c.json;
    auto doc = AccessDocumentFromJson(*v);
    // Guards the call to error() below. A failed assertion ends the whole test, while a wrong
    // message lets the remaining cases run.
    ASSERT_FALSE(doc) << c.json;
    EXPECT_EQ(doc.error().Text(), c.error) << c.json;
  }
}

TEST(JsonFormTest, NestingIsBounded) {
  // Each level opens a set, its Fields and the rule `a`, hence three closing braces. nested(1)
  // gives one set whose rule holds a null set; that null adds no level, so `levels` is exactly the
  // number of sets.
  auto nested = [](int levels) {
    std::string s = R"({"Types":{"T":{"SelectionSet":)";
    for (int i = 0; i < levels; ++i) s += R"({"Fields":{"a":{"SelectionSet":)";
    s += "null";
    for (int i = 0; i < levels; ++i) s += "}}}";
    return s + "}}}";
  };
  // The block's own set and the sets below it: kMaxNestingDepth in all.
  auto ok = ParseJson(nested(kMaxNestingDepth));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(AccessDocumentFromJson(*ok));
  auto deep = ParseJson(nested(kMaxNestingDepth + 1));
  ASSERT_TRUE(deep);
  auto doc = AccessDocumentFromJson(*deep);
  ASSERT_FALSE(doc);
  // Searching for a piece leaves open whatever path follows it. The 128 is kMaxNestingDepth
  // written out, so a change to the constant must be repeated here.
  EXPECT_NE(doc.error().Text().find("access document: nesting deeper than 128 levels at Types.T.SelectionSet"),
            std::string::npos);
}

}  // namespace
}  // namespace quorb::gql::access::access_ast
