/*
 * Checks the simple walker against event lists taken from a recording visitor. Documents are
 * parsed from text, walked, and the recorded enter and leave events compared with a written list,
 * with those of the full Walker, or with those of an undisturbed walk. Hooks and context functions
 * on the recorder read the walker's public state in the middle of a walk, which shows what a
 * visitor would see at that moment.
 */
#include "pkg/astvisitor/simple_walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/astparser/parser.h"
#include "pkg/astvisitor/recorder_test_util.h"
#include "pkg/astvisitor/walker.h"

namespace quorb::pkg::astvisitor {
namespace {

using ::testing::ElementsAre;
using testing::Recorder;

ast::Document ParseDoc(std::string_view text) {
  // Structured bindings are not moved implicitly on return, so the explicit std::move avoids
  // copying the document.
  auto [doc, report] = astparser::ParseGraphqlDocumentString(text);
  EXPECT_FALSE(report.HasErrors()) << report.Error();
  return std::move(doc);
}

// Cuts the first eight characters, the length of "NodeKind", off each kind name and ends each with
// a space, so one ancestor reads "Field ".
std::string Kinds(std::span<const ast::Node> nodes) {
  std::string out;
  for (const ast::Node& n : nodes) out += ast::String(n.Kind).substr(8) + " ";
  return out;
}

// The first walk has a document but no visitor, the second a visitor but no document; the recorder
// must stay empty because the document check comes before the enter callback.
TEST(SimpleWalkerTest, MissingVisitorOrDocument) {
  SimpleWalker walker;
  ast::Document doc = ParseDoc("{ a }");
  EXPECT_EQ(walker.WalkDocument(&doc).Text(), "visitor must not be nil, use SetVisitor()");
  Recorder rec;
  walker.SetVisitor(&rec);
  EXPECT_EQ(walker.Walk(nullptr, nullptr).Text(), "document must not be nil");
  EXPECT_TRUE(rec.events.empty());
}

// The expected refs show that the parser numbers inner fields first: c is 0, b is 1, d and e are 2
// and 3, and a is 4. Leave events must report the same views as the enter events although the
// children have overwritten them in between: b has 0 before and 2 after it both times, even though
// c inside it had 0 and 0.
TEST(SimpleWalkerTest, AncestorsAndSelectionViewsOfAnOperationWithoutSchema) {
  ast::Document doc = ParseDoc("{ a { b { c } d e } }");
  SimpleWalker walker;
  Recorder rec;
  walker.SetVisitor(&rec);
  std::vector<std::string> seen;
  rec.hook = [&](std::string_view event, int ref) {
    // Neither node kinds other than fields nor the document itself are of interest here.
    if (event.find("Field") == std::string_view::npos) return;
    seen.push_back(fmt::format("{} {}| {} {}", event, Kinds(walker.Ancestors), walker.SelectionsBefore.size(),
                               walker.SelectionsAfter.size()));
    (void)ref;
  };
  EXPECT_FALSE(walker.WalkDocument(&doc));
  EXPECT_THAT(seen, ElementsAre("enter Field 4 OperationDefinition SelectionSet | 0 0",
                                "enter Field 1 OperationDefinition SelectionSet Field SelectionSet | 0 2",
                                "enter Field 0 OperationDefinition SelectionSet Field SelectionSet Field SelectionSet | 0 0",
                                "leave Field 0 OperationDefinition SelectionSet Field SelectionSet Field SelectionSet | 0 0",
                                "leave Field 1 OperationDefinition SelectionSet Field SelectionSet | 0 2",
                                "enter Field 2 OperationDefinition SelectionSet Field SelectionSet | 1 1",
                                "leave Field 2 OperationDefinition SelectionSet Field SelectionSet | 1 1",
                                "enter Field 3 OperationDefinition SelectionSet Field SelectionSet | 2 0",
                                "leave Field 3 OperationDefinition SelectionSet Field SelectionSet | 2 0",
                                "leave Field 4 OperationDefinition SelectionSet | 0 0"));
  EXPECT_TRUE(walker.Ancestors.empty());
  EXPECT_EQ(walker.Depth, 0);
}

// The simple walker sees what a Walker with one visitor of every kind sees,
// for a document that walks without errors.
TEST(SimpleWalkerTest, SameEventsAsTheWalker) {
  // Holds definitions and extensions of the type-system kinds, with directives on several of them,
  // so that both walkers pass through their child groups.
  const std::string schema_text =
      "schema { query: Query } scalar Int scalar String "
      "directive @d(x: Int) on FIELD | QUERY | INLINE_FRAGMENT | VARIABLE_DEFINITION | SCALAR "
      "type Query { a(x: Int): A s: String } type A { b: Int } "
      "extend type A @d { c: Int } interface I { a: Int } extend interface I { b: Int } "
      "union U @d = A | Query extend union U = A enum E { V W } extend enum E @d { X } "
      "input In { a: Int = 1 @d } extend input In { b: Int } extend scalar Int @d "
      "extend schema @d { mutation: Query } directive @e repeatable on FIELD_DEFINITION | ENUM";
  ast::Document schema = ParseDoc(schema_text);
  ast::Document doc = ParseDoc(
      "query Q($v: Int @d) @d { a(x: $v) @d { b ... @d { b } ...F ... on A { b } } s } fragment F on A { b }");
  // The operations need the schema for the Walker's type tracking; the schema document is then
  // walked as a document in its own right.
  for (ast::Document* walked : {&doc, &schema}) {
    Recorder by_walker;
    Walker walker(48);
    walker.RegisterAllNodesVisitor(&by_walker);
    // The context ties depth and ancestors to the recorded events, so the comparison below covers
    // the walkers' state as well as the order of calls.
    by_walker.context = [&] { return fmt::format("[{}] {}", walker.Depth, Kinds(walker.Ancestors)); };
    operationreport::Report report;
    walker.Walk(walked, &schema, &report);
    ASSERT_FALSE(report.HasErrors()) << report.Error();

    Recorder by_simple;
    SimpleWalker simple;
    simple.SetVisitor(&by_simple);
    by_simple.context = [&] { return fmt::format("[{}] {}", simple.Depth, Kinds(simple.Ancestors)); };
    EXPECT_FALSE(simple.Walk(walked, &schema));
    EXPECT_EQ(by_simple.events, by_walker.events);
    // Two empty lists would also be equal; the lower bound rules that out.
    EXPECT_GT(by_simple.events.size(), 40u);
  }
}

// The walk hands visitors the document, and a visitor that adds records
// makes the arrays move: the walk must not read a record through a reference
// taken before a callback. Here every array moves while an argument is
// visited and its old storage is taken and zeroed.
TEST(SimpleWalkerTest, RecordsMovingDuringTheWalk) {
  // Arguments sit under fields, directives and definitions here, so that records of the moved
  // arrays are in the middle of being walked when the hook fires.
  const std::string_view text =
      "query($v: Int @d(x: 1)) @d(x: 1) { f(x: 1) @d(x: 1) { a ... on T @d(x: 1) { b(x: 1) @d { c } } } } "
      "type T @d(x: 1) { f(a: Int @d(x: 1)): Int @d(x: 1) } schema @d(x: 1) { query: T } "
      "directive @d(a: Int @e(x: 1)) on FIELD";
  SimpleWalker walker;
  Recorder plain;
  walker.SetVisitor(&plain);
  ast::Document doc = ParseDoc(text);
  ASSERT_FALSE(walker.WalkDocument(&doc));

  ast::Document moving = ParseDoc(text);
  std::vector<std::unique_ptr<char[]>> taken;
  auto move = [&](auto& array) {
    // Taken before the reserve, which changes the capacity; asking for one element more than the
    // capacity forces new storage.
    const size_t bytes = array.capacity() * sizeof(array[0]);
    array.reserve(array.capacity() + 1);
    taken.push_back(std::make_unique<char[]>(bytes));  // zeroed, likely the freed block
  };
  Recorder recorder;
  recorder.hook = [&](std::string_view event, int) {
    // A prefix test: rfind from position 0 can match only at the start of the event.
    if (event.rfind("enter Argument", 0) != 0) return;
    move(moving.OperationDefinitions);
    move(moving.VariableDefinitions);
    move(moving.Fields);
    move(moving.InlineFragments);
    move(moving.FragmentDefinitions);
    move(moving.Directives);
    move(moving.SchemaDefinitions);
    move(moving.ObjectTypeDefinitions);
    move(moving.FieldDefinitions);
    move(moving.InputValueDefinitions);
    move(moving.DirectiveDefinitions);
  };
  // The same walker serves both walks, since a walk resets its own state at the start.
  walker.SetVisitor(&recorder);
  ASSERT_FALSE(walker.WalkDocument(&moving));
  EXPECT_EQ(recorder.events, plain.events);
}

// Wraps field a in 600 further selection sets. Sets are reached at depths 1, 3, 5 and so on,
// because each level adds one field and one set, so the 257th set is met at depth 513 and refused.
TEST(SimpleWalkerTest, DeepDocumentGetsAnError) {
  ast::Document doc = ParseDoc("{ a }");
  int32_t inner = 0;
  for (int i = 0; i < 600; ++i) {
    const int32_t set = doc.AddSelectionSet().Ref;
    doc.AddSelection(set, ast::Selection{ast::SelectionKindField, inner});
    // A copy of the plain field a, taken before AddField can grow the array it comes from.
    ast::Field field = doc.Fields[0];
    field.SelectionSet = set;
    field.HasSelections = true;
    inner = doc.AddField(field).Ref;
  }
  // Hooks the outermost new field into the operation's own selection, which until now pointed at
  // field a.
  doc.Selections[0].Ref = inner;
  SimpleWalker walker;
  Recorder rec;
  walker.SetVisitor(&rec);
  EXPECT_EQ(walker.WalkDocument(&doc).Text(), "nesting deeper than 512 levels");
  // A stopped walk returns before the leave callback of the document.
  EXPECT_NE(rec.events.back(), "leave Document 0");
}

}  // namespace
}  // namespace quorb::pkg::astvisitor
