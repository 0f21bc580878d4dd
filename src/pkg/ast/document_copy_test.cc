/*
 * Tests Document::CopyFrom by parsing GraphQL text, copying the result and comparing both
 * documents through the printer and through their storage. The helpers parse, print, look up a
 * field by name and append fields. The tests rely on a copy keeping the source's ref numbers, so a
 * ref looked up in one document is used to edit or check the other. Edits then go to one side at a
 * time while the other must still print as before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/ast/document.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace quorb::pkg::ast {
namespace {

// The edit test depends on this shape: `search` is the second root selection and its name occurs
// nowhere else, and `friends` selects just one field. The raw string ends at the first parenthesis
// followed by a double quote, so the text must not contain that pair.
constexpr std::string_view kCopiedOperation = R"(query Q($id: ID!, $n: Int = 3) @live {
  a: user(id: $id) { id ...F ... on User @include(if: true) { name friends(first: $n) { id } } }
  search(text: "x\"y", block: """
    two
      lines
  """, list: [1, -2.5e3, ENUM, {k: [null, false]}]) { id }
}
fragment F on User { email })";

// User is both defined and extended here, so a lookup by that name has two candidate nodes and the
// copy must settle on the same one.
constexpr std::string_view kCopiedSchema = R"("described" type User implements Node @key(fields: "id") { id: ID! name(x: Int = 1): String }
interface Node { id: ID! }
union U = User | Node
enum E { A B }
input I { a: [Int!] = [1] }
scalar S
directive @key(fields: String) repeatable on OBJECT
extend type User { more: String }
schema { query: User })";

Document ParsedDocument(std::string_view text) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString(text);
  // A fatal assertion needs a function returning void, so a parse error is recorded here and the
  // test goes on.
  EXPECT_FALSE(report.HasErrors()) << report.Error();
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(doc);
}

std::string Printed(const Document& doc) {
  auto [text, err] = astprinter::PrintString(&doc, nullptr, {});
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// The field of the operation's first root selection whose name is `name`.
int32_t FieldRefNamed(const Document& doc, std::string_view name) {
  // Scans fields at every depth in storage order, so nested ones such as `friends` are found too,
  // and a repeated name gives the lowest ref.
  for (size_t i = 0; i < doc.Fields.size(); ++i) {
    if (doc.FieldNameBytes(static_cast<int32_t>(i)) == name) return static_cast<int32_t>(i);
  }
  ADD_FAILURE() << name;
  return -1;
}

// Adds a field `name` (a new name in the input) to the selection set.
void AppendFieldNamed(Document& doc, int32_t set, std::string_view name) {
  Field field;
  // The name is a range in this document's own input, so it has to be appended to the same
  // document that receives the field.
  field.Name = doc.Input.AppendInputString(name);
  const Node added = doc.AddField(field);
  doc.AddSelection(set, Selection{SelectionKindField, added.Ref});
}

TEST(DocumentCopyTest, PrintsAsTheSourceAndKeepsItsRefsAndIndex) {
  for (std::string_view text : {kCopiedOperation, kCopiedSchema}) {
    const Document source = ParsedDocument(text);
    Document copy;
    copy.CopyFrom(source);
    EXPECT_EQ(Printed(copy), Printed(source));
    EXPECT_EQ(copy.Input.RawBytes(), source.Input.RawBytes());
    // The next block a list gets follows from RefIndex; a lower value in the copy would hand out
    // blocks that copied lists still occupy.
    EXPECT_EQ(copy.RefIndex, source.RefIndex);
    EXPECT_NE(copy.Generation, source.Generation);
    EXPECT_EQ(copy.Index.QueryTypeName, source.Index.QueryTypeName);
    // The names come from both texts, so some are missing from each document; the copy must agree
    // on misses as well as hits.
    for (std::string_view name : {"Q", "F", "User", "Node", "U", "E", "I", "S"}) {
      auto [got, found] = copy.NodeByNameStr(name);
      auto [want, had] = source.NodeByNameStr(name);
      EXPECT_EQ(found, had) << name;
      EXPECT_EQ(got, want) << name;
    }
  }
}

TEST(DocumentCopyTest, EditsOfOneLeaveTheOtherUnchanged) {
  Document source = ParsedDocument(kCopiedOperation);
  const std::string printed = Printed(source);
  Document copy;
  copy.CopyFrom(source);

  // Grow a list past its room (it moves into the spill area), drop a root
  // field, append names to the input.
  const int32_t user_set = source.Fields[FieldRefNamed(source, "user")].SelectionSet;
  // The set starts with three selections (id, ...F and the inline fragment), so it ends with 23.
  for (int i = 0; i < 20; ++i) AppendFieldNamed(copy, user_set, "c" + std::to_string(i));
  // Position 1 is `search`; the `user` field at position 0 keeps the appended names.
  copy.RemoveFromSelectionSet(copy.OperationDefinitions[0].SelectionSet, 1);
  EXPECT_EQ(Printed(source), printed);
  const std::string copy_printed = Printed(copy);
  EXPECT_NE(copy_printed, printed);
  EXPECT_NE(copy_printed.find("c19"), std::string::npos);
  EXPECT_EQ(copy_printed.find("search"), std::string::npos);

  // And the other way round.
  for (int i = 0; i < 20; ++i) AppendFieldNamed(source, user_set, "s" + std::to_string(i));
  source.RemoveFromSelectionSet(source.Fields[FieldRefNamed(source, "friends")].SelectionSet, 0);
  EXPECT_EQ(Printed(copy), copy_printed);
  // Checks the raw input too, since bytes leaking into it would not show in print while no node
  // refers to them.
  EXPECT_EQ(copy.Input.RawBytes().find("s19"), std::string_view::npos);
}

TEST(DocumentCopyTest, ListsSharedInTheSourceStaySharedInTheCopy) {
  Document source = ParsedDocument("{ a { x } b { y } }");
  const int32_t a = FieldRefNamed(source, "a");
  const int32_t b = FieldRefNamed(source, "b");
  source.Fields[b].SelectionSet = source.Fields[a].SelectionSet;  // b selects what a does
  Document copy;
  copy.CopyFrom(source);
  // One append through `a` must show under `b` as well; a copy that gave each field its own set
  // would print b {x}.
  AppendFieldNamed(copy, copy.Fields[a].SelectionSet, "z");
  EXPECT_EQ(Printed(copy), "{a {x z} b {x z}}");
  EXPECT_EQ(Printed(source), "{a {x} b {x}}");
}

TEST(DocumentCopyTest, LargeDocumentsAndReuseOfTheCopysStorage) {
  // Lists that fill several pool chunks, blocks and spill area both.
  std::string wide = "{ ";
  // Each argument list has 10 values, more than the 8 refs a block holds, while each { x y } set
  // fits in one.
  for (int i = 0; i < 600; ++i) wide += "f" + std::to_string(i) + "(a: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]) { x y } ";
  wide += "}";
  const Document large = ParsedDocument(wide);
  const Document small = ParsedDocument(kCopiedOperation);

  Document copy;
  // Going large, small, large makes the same storage serve a shorter document and then a longer
  // one again.
  for (const Document* source : {&large, &small, &large}) {
    copy.CopyFrom(*source);
    EXPECT_EQ(Printed(copy), Printed(*source));
    // Lists made in the copy land where no copied list lies: the root set
    // grows (and moves), new sets fill blocks and spill area.
    const int32_t root = copy.OperationDefinitions[0].SelectionSet;
    for (int i = 0; i < 300; ++i) AppendFieldNamed(copy, root, "n" + std::to_string(i));
    for (int i = 0; i < 40; ++i) {
      const int32_t set = copy.AddSelectionSet().Ref;
      for (int j = 0; j < 30; ++j) AppendFieldNamed(copy, set, "m");
    }
    // Compares contents, each list read through its own document's pool.
    const auto same = [&](const RefList& got, const RefList& want) {
      const auto g = copy.Refs.View(got);
      const auto w = source->Refs.View(want);
      return std::vector<int32_t>(g.begin(), g.end()) == std::vector<int32_t>(w.begin(), w.end());
    };
    for (size_t i = 0; i < source->SelectionSets.size(); ++i) {
      // The root set was grown above, so it is compared separately below.
      if (static_cast<int32_t>(i) == root) continue;
      EXPECT_TRUE(same(copy.SelectionSets[i].SelectionRefs, source->SelectionSets[i].SelectionRefs)) << i;
    }
    for (size_t i = 0; i < source->Fields.size(); ++i) {
      EXPECT_TRUE(same(copy.FieldArgumentRefs(copy.Fields[i]), source->FieldArgumentRefs(source->Fields[i]))) << i;
    }
    for (size_t i = 0; i < source->ListValues.size(); ++i) {
      EXPECT_TRUE(same(copy.ListValues[i].Refs, source->ListValues[i].Refs)) << i;
    }
    const auto root_refs = copy.Refs.View(copy.SelectionSets[root].SelectionRefs);
    const auto source_root = source->Refs.View(source->SelectionSets[root].SelectionRefs);
    // Fatal because the comparison after it reads as many refs from the copy as the source has.
    // For the large text that is 600 of 900.
    ASSERT_EQ(root_refs.size(), source_root.size() + 300);
    EXPECT_TRUE(std::equal(source_root.begin(), source_root.end(), root_refs.begin()));
  }

  // A copy into a document that held a copy of a like one keeps its storage.
  copy.CopyFrom(large);
  // Measured after a fresh copy, because the last round of the loop left the copy with added lists
  // and fields.
  const size_t retained = copy.RetainedBytes();
  const char* input = copy.Input.RawBytes().data();
  const Field* fields = copy.Fields.data();
  for (int i = 0; i < 3; ++i) {
    copy.CopyFrom(large);
    EXPECT_EQ(copy.RetainedBytes(), retained);
    EXPECT_EQ(copy.Input.RawBytes().data(), input);
    EXPECT_EQ(copy.Fields.data(), fields);
    EXPECT_EQ(Printed(copy), Printed(large));
  }
}

}  // namespace
}  // namespace quorb::pkg::ast
