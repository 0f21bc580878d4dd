/*
 * Exercises the GraphQL document walker and the DefinitionFields lookup by parsing small texts and
 * comparing what was observed with exact expectations. A typical test registers a recorder with
 * the walker, walks a query against a schema, and checks the recorded event strings, the report
 * and the walker's own stacks. The recorder's hook runs while an event is being delivered, so a
 * test can read the path and types at that moment, or skip, stop, revisit and edit the document
 * mid-walk. Refs in the expected strings follow parse order, where nested nodes come first: in `{
 * a { b } }`, b is Field 0, a is Field 1 and the inner set is SelectionSet 0. Changing a query
 * text therefore renumbers the expected events. The last tests check that very deep documents and
 * visitors that keep asking for more work end in an error.
 */
#include "pkg/astvisitor/walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/astparser/parser.h"
#include "pkg/astvisitor/definition_fields.h"
#include "pkg/astvisitor/recorder_test_util.h"

namespace quorb::pkg::astvisitor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Recorder;

// Tests depend on details here: @two is declared twice and only the second declaration has `y`,
// Query.a takes `x` and `y` but no `z`, and no field definition carries a directive. Result is a
// union whose members have fields of their own, which lets a test show that a field of A cannot be
// selected directly on Result.
constexpr std::string_view kSchema = R"(
schema { query: Query mutation: Mutation }
scalar Int
scalar String
scalar ID
scalar Boolean
directive @d(x: Int) on FIELD | QUERY | INLINE_FRAGMENT | FRAGMENT_SPREAD | VARIABLE_DEFINITION
directive @e on FIELD
directive @two on FIELD
directive @two(y: Int) on FIELD
type Query { a(x: Int, y: Int): A name: String user: User search: Result }
type Mutation { add: Int }
type A { b: Int c: Int }
type User { id: ID name: String }
union Result = User | A
)";

// A syntax error fails the running test without aborting it, and whatever was parsed is still
// returned. The text is printed with the error because many tests parse several documents.
ast::Document Parse(std::string_view text) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString(text);
  EXPECT_FALSE(report.HasErrors()) << report.Error() << "\n" << text;
  return std::move(doc);
}

// A document and its schema, a recorder registered on every list and a
// context line per event (depth, path, enclosing type name).
struct Fixture {
  ast::Document schema = Parse(kSchema);
  ast::Document doc;
  Walker walker{48};
  Recorder rec;
  operationreport::Report report;

  // With `with_context` false an event is just "enter Field 0", so hooks can compare it with ==.
  // With it true the string has a suffix, and a hook has to match a prefix.
  explicit Fixture(std::string_view query, bool with_context = true) : doc(Parse(query)) {
    walker.RegisterAllNodesVisitor(&rec);
    if (with_context) {
      // Evaluated as events are recorded, so it shows the walker's state at that moment. It
      // captures `this`, and the walker holds the address of `rec`, so a Fixture has to stay where
      // it was constructed.
      rec.context = [this] {
        return fmt::format("[{}] {} {}", walker.Depth, walker.Path.DotDelimitedString(),
                           schema.NodeNameBytes(walker.EnclosingTypeDefinition));
      };
    }
  }
  void Walk() { walker.Walk(&doc, &schema, &report); }
  // Joins message and path so one string checks both, for example "field: x not defined on type:
  // String @ query.name.x".
  std::vector<std::string> ExternalMessages() const {
    std::vector<std::string> out;
    for (const auto& e : report.ExternalErrors) out.push_back(e.Message + " @ " + e.Path.DotDelimitedString());
    return out;
  }
};

// Pins what visitors see on each level. The operation itself still has an empty path and no
// enclosing type; both are set from its selection set on. A field's enter and leave events see the
// parent's state ("query Query" for `a`), while its arguments, directives and inner set already
// see "query.a" and type A. Arguments come before directives, and directives before the selection
// set.
TEST(WalkerTest, OrderOfEventsWithPathAndTypes) {
  Fixture f("{ a(x: 1) @d { b } }");
  f.Walk();
  EXPECT_FALSE(f.report.HasErrors()) << f.report.Error();
  EXPECT_THAT(f.rec.events,
              ElementsAre("enter Document 0 [0]  ",                        //
                          "enter OperationDefinition 0 [1]  ",             //
                          "enter SelectionSet 1 [2] query Query",          //
                          "enter Field 1 [3] query Query",                 //
                          "enter Argument 0 [4] query.a A",                //
                          "leave Argument 0 [4] query.a A",                //
                          "enter Directive 0 [4] query.a A",               //
                          "leave Directive 0 [4] query.a A",               //
                          "enter SelectionSet 0 [4] query.a A",            //
                          "enter Field 0 [5] query.a A",                   //
                          "leave Field 0 [5] query.a A",                   //
                          "leave SelectionSet 0 [4] query.a A",            //
                          "leave Field 1 [3] query Query",                 //
                          "leave SelectionSet 1 [2] query Query",          //
                          "leave OperationDefinition 0 [1]  ",             //
                          "leave Document 0 [0]  "));
  // A walk that runs to its end unwinds completely. Only a walk that is stopped leaves entries
  // behind, as SkipStopAndRevisit shows.
  EXPECT_THAT(f.walker.Ancestors, IsEmpty());
  EXPECT_THAT(f.walker.Path.Items, IsEmpty());
  EXPECT_EQ(f.walker.Depth, 0);
}

// A document with only type-system nodes is walked with a null definition. The refs show the parse
// order across kinds: directive 0 sits on the argument `a`, 1 on U, 2 on field `f` and 3 on enum
// value V. Nothing is recorded for `implements I`.
TEST(WalkerTest, TypeSystemDocumentNeedsNoDefinitionAndWalksLocationsInOrder) {
  ast::Document doc = Parse(
      "directive @x(a: Int @d) on FIELD | QUERY\n"
      "union U @d = A | B\n"
      "type T implements I { f(a: Int): Int @d }\n"
      "enum E { V @d }\n");
  Recorder rec;
  Walker walker(48);
  walker.RegisterAllNodesVisitor(&rec);
  // The suffix is the name of the direct parent. It is empty when that parent is a field, input
  // value or enum value definition, which is why the directives on `a`, `f` and V end in a bare
  // space.
  rec.context = [&] { return std::string(doc.NodeNameBytes(walker.Ancestor())); };
  operationreport::Report report;
  walker.Walk(&doc, nullptr, &report);
  EXPECT_FALSE(report.HasErrors()) << report.Error();
  EXPECT_THAT(rec.events,
              ElementsAre("enter Document 0 ", "enter DirectiveDefinition 0 ", "enter InputValueDefinition 0 x",
                          "enter Directive 0 ", "leave Directive 0 ", "leave InputValueDefinition 0 x",
                          "enter DirectiveLocation 1 x", "leave DirectiveLocation 1 x",  // QUERY before FIELD
                          "enter DirectiveLocation 4 x", "leave DirectiveLocation 4 x", "leave DirectiveDefinition 0 ",
                          "enter UnionTypeDefinition 0 ", "enter Directive 1 U", "leave Directive 1 U",
                          "enter UnionMemberType 1 U", "leave UnionMemberType 1 U", "enter UnionMemberType 2 U",
                          "leave UnionMemberType 2 U", "leave UnionTypeDefinition 0 ", "enter ObjectTypeDefinition 0 ",
                          "enter FieldDefinition 0 T", "enter InputValueDefinition 1 ", "leave InputValueDefinition 1 ",
                          "enter Directive 2 ", "leave Directive 2 ", "leave FieldDefinition 0 T",
                          "leave ObjectTypeDefinition 0 ", "enter EnumTypeDefinition 0 ", "enter EnumValueDefinition 0 E",
                          "enter Directive 3 ", "leave Directive 3 ", "leave EnumValueDefinition 0 E",
                          "leave EnumTypeDefinition 0 ", "leave Document 0 "));
}

// Object types clear the enclosing type before their leave visitors run, so both leave events have
// an empty suffix. A union does not clear it: entering scalar S afterwards still reports U.
// Visitors that read EnclosingTypeDefinition at root level have to expect that leftover.
TEST(WalkerTest, UnionStaysEnclosingTypeAfterItIsLeft) {
  ast::Document doc = Parse("type A { a: Int } union U = A scalar S type B { b: Int }");
  Recorder rec;
  Walker walker(48);
  // Registers for single event kinds, so the list below holds only the scalar's enter and the
  // object types' leave events.
  walker.RegisterEnterScalarTypeDefinitionVisitor(&rec);
  walker.RegisterLeaveObjectTypeDefinitionVisitor(&rec);
  rec.context = [&] { return std::string(doc.NodeNameBytes(walker.EnclosingTypeDefinition)); };
  walker.Walk(&doc, nullptr, nullptr);
  EXPECT_THAT(rec.events, ElementsAre("leave ObjectTypeDefinition 0 ", "enter ScalarTypeDefinition 0 U",
                                      "leave ObjectTypeDefinition 1 "));
}

TEST(WalkerTest, MissingDocumentOrDefinition) {
  Recorder rec;
  Walker walker(48);
  walker.RegisterAllNodesVisitor(&rec);
  operationreport::Report report;
  // A null document is reported as an internal error before a visitor is called, so not even
  // "enter Document" is recorded.
  walker.Walk(nullptr, nullptr, &report);
  EXPECT_EQ(report.Error(), "internal: document must not be nil");
  EXPECT_TRUE(report.InternalErrors[0].Is(ErrDocumentMustNotBeNil));
  EXPECT_THAT(rec.events, IsEmpty());

  // Type-system root nodes before the operation are walked; no leave-document.
  ast::Document doc = Parse("scalar S { a }");
  walker.Walk(&doc, nullptr, nullptr);
  // Walking with a null report must not go on using the report of the previous walk. The ASSERT
  // matters for the next line, which would otherwise read the error left by the first walk.
  ASSERT_NE(walker.Report, &report);
  EXPECT_EQ(walker.Report->Error(), "internal: definition must not be nil when walking operations");
  EXPECT_THAT(rec.events, ElementsAre("enter Document 0", "enter ScalarTypeDefinition 0", "leave ScalarTypeDefinition 0"));
}

// Each case must end in exactly one external error and an unfinished walk. For an undefined field
// the path includes that field, while an unknown type is reported at the path of the place that
// names it. The path uses the alias (`al`) where there is one, starts with the type name inside a
// fragment definition, and `b` on Result fails although the member type A declares it.
TEST(WalkerTest, SchemaErrorsStopWithPath) {
  struct Case {
    std::string query;
    std::string mutation_type;  // the schema's mutation type name
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{ name { x } }", "Mutation", "field: x not defined on type: String @ query.name.x"},
      {"{ al: user { bogus } }", "Mutation", "field: bogus not defined on type: User @ query.al.bogus"},
      {"mutation { add }", "Missing", "Unknown type \"Missing\". @ mutation"},
      {"{ ... on Nope { a } }", "Mutation", "Unknown type \"Nope\". @ query"},
      {"fragment F on User { id nick }", "Mutation", "field: nick not defined on type: User @ User.nick"},
      {"{ search { b } }", "Mutation", "field: b not defined on type: Result @ query.search.b"},
  };
  for (const Case& c : cases) {
    Fixture f(c.query, false);
    // Overwrites only the name in the schema's index, after parsing. "Missing" then names no type,
    // so the mutation case fails while resolving its root type and its path is just "mutation".
    f.schema.Index.MutationTypeName = c.mutation_type;
    f.Walk();
    EXPECT_THAT(f.ExternalMessages(), ElementsAre(c.want)) << c.query;
    EXPECT_THAT(f.report.InternalErrors, IsEmpty());
    // The leave-document event is the last one of a completed walk, so its absence shows that the
    // error stopped the walk.
    EXPECT_NE(f.rec.events.back(), "leave Document 0") << c.query;
  }
}

// `__typename` is accepted on Query although the schema does not declare it. Inline fragments add
// nothing to the path: `id` and `name` both report "query.user", and the fragment without a type
// condition keeps User as the enclosing type. A fragment definition starts a path of its own with
// its type name.
TEST(WalkerTest, TypenameAliasesInlineFragmentsAndFragmentDefinitions) {
  Fixture f(
      "{ n: __typename user { ... { id } ... on User { name } } }\n"
      "fragment F on User { id }");
  std::vector<std::string> fields;
  f.rec.hook = [&](std::string_view event, int) {
    if (event.rfind("enter Field", 0) == 0) {
      fields.push_back(f.walker.Path.DotDelimitedString() + "/" +
                       std::string(f.schema.NodeNameBytes(f.walker.EnclosingTypeDefinition)));
    }
  };
  f.Walk();
  EXPECT_FALSE(f.report.HasErrors()) << f.report.Error();
  EXPECT_THAT(fields, ElementsAre("query/Query", "query/Query", "query.user/User", "query.user/User", "User/User"));
}

// Fields are found on their declaring type through an index of the schema
// built once per schema document; these cases would go wrong with an index
// that is stale or that lost the first of two equal names.
TEST(WalkerTest, SchemaFieldsFoundOnWideTypesAndAfterTheSchemaChanges) {
  // The path and enclosing type at every selection set, then the errors.
  auto types_seen = [](Walker& walker, ast::Document& doc, ast::Document& schema) {
    Recorder rec;
    std::vector<std::string> seen;
    rec.hook = [&](std::string_view event, int) {
      if (event.rfind("enter SelectionSet", 0) == 0) {
        seen.push_back(walker.Path.DotDelimitedString() + ":" +
                       std::string(schema.NodeNameBytes(walker.EnclosingTypeDefinition)));
      }
    };
    // Drops the recorder of the previous call. It was a local of that call and no longer exists,
    // while the walker was given its address.
    walker.ResetVisitors();
    walker.RegisterEnterSelectionSetVisitor(&rec);
    operationreport::Report report;
    walker.Walk(&doc, &schema, &report);
    std::vector<std::string> out = seen;
    for (const auto& e : report.ExternalErrors) out.push_back(e.Message);
    return out;
  };

  // A type with 300 fields; f<i> has type T<i % 3>.
  std::string wide = "schema { query: Query } scalar Int type T0 { a: Int } type T1 { b: Int } type T2 { c: Int } ";
  wide += "type Query {";
  // The type follows from the index: f0 gets T0, f151 gets T1 because 151 % 3 is 1, and f299 gets
  // T2 because 299 % 3 is 2. The query selects on each a field that only this type has, so a wrong
  // match gives an error as well as a wrong name.
  for (int i = 0; i < 300; ++i) wide += fmt::format(" f{}: T{}", i, i % 3);
  // The same field name twice with different types. The first must win, so `dup` is a T1 and
  // selecting `c`, which only T2 has, is the expected error.
  wide += " dup: T1 dup: T2 }";
  ast::Document schema = Parse(wide);
  ast::Document doc = Parse("{ f0 { a } f151 { b } f299 { c } dup { c } }");
  Walker walker(48);
  // The selection set of `dup` is entered before its content is checked, so "query.dup:T1" appears
  // ahead of the error.
  EXPECT_THAT(types_seen(walker, doc, schema),
              ElementsAre("query:Query", "query.f0:T0", "query.f151:T1", "query.f299:T2", "query.dup:T1",
                          "field: c not defined on type: T1"));

  // The same document object holding another schema of the same shape.
  schema = Parse(
      "schema { query: Query } scalar Int type T0 { x: Int } type T1 { b: Int } type T2 { c: Int } "
      "type Query { f0: T2 }");
  doc = Parse("{ f0 { c } }");
  // Schema address and walker are the same as before, only the content differs. An index kept from
  // the first schema would still give f0 the type T0.
  EXPECT_THAT(types_seen(walker, doc, schema), ElementsAre("query:Query", "query.f0:T2"));

  // Reset and parsed again in place, and a field added to a type.
  schema.Reset();
  ASSERT_FALSE(schema.Input.ResetInputBytes(
      "schema { query: Query } scalar Int type T0 { x: Int } type T1 { b: Int } type T2 { c: Int } "
      "type Query { f0: T1 }"));
  operationreport::Report parse_report;
  // Parses into the existing document instead of assigning a new one, so this is a second way for
  // the content to change behind an unchanged address.
  astparser::NewParser().Parse(schema, parse_report);
  ASSERT_FALSE(parse_report.HasErrors()) << parse_report.Error();
  // `f0` has moved from T2 to T1, and T1 has no `c`. If the walk succeeded here, the answer would
  // have come from the previous schema.
  EXPECT_THAT(types_seen(walker, doc, schema),
              ElementsAre("query:Query", "query.f0:T1", "field: c not defined on type: T1"));

  // Long names that share their length and their first and last eight
  // bytes, on one type; then the two field definitions swap names in place
  // (the schema keeps its shape).
  schema = Parse(
      "schema { query: Query } scalar Int type T0 { a: Int } type T1 { b: Int } "
      "type Query { fieldNameOne_longTail: T0 fieldNameTwo_longTail: T1 fieldNameTwo_longTaiI: T0 }");
  doc = Parse("{ fieldNameTwo_longTail { b } fieldNameOne_longTail { a } fieldNameTwo_longTaiI { a } }");
  EXPECT_THAT(types_seen(walker, doc, schema),
              ElementsAre("query:Query", "query.fieldNameTwo_longTail:T1", "query.fieldNameOne_longTail:T0",
                          "query.fieldNameTwo_longTaiI:T0"));
  const auto [one, has_one] = schema.NodeFieldDefinitionByName(schema.Index.FirstNodeByNameBytes("Query").first,
                                                               "fieldNameOne_longTail");
  const auto [two, has_two] = schema.NodeFieldDefinitionByName(schema.Index.FirstNodeByNameBytes("Query").first,
                                                               "fieldNameTwo_longTail");
  ASSERT_TRUE(has_one && has_two);
  // Swaps only the name ranges; the types and the order of the definitions stay as they are. The
  // name fieldNameTwo_longTail now belongs to the definition of type T0, so `b` fails there. The
  // counts of nodes and the input text do not change, so neither can reveal this edit to an index.
  std::swap(schema.FieldDefinitions[one].Name, schema.FieldDefinitions[two].Name);
  EXPECT_THAT(types_seen(walker, doc, schema),
              ElementsAre("query:Query", "query.fieldNameTwo_longTail:T0", "field: b not defined on type: T0"));
}

// Type conditions are resolved through the schema index the walker builds;
// it must answer as the schema document's own index does, also for names
// that share their length and first and last eight bytes, for extensions
// filed before their type, and after a type is removed.
TEST(WalkerTest, TypeConditionsResolveAsTheSchemaIndexDoes) {
  // The extension of Ext comes before the type itself and each declares a different field.
  // Fragment G selects `d`, which only the type declares, so resolving Ext to the extension would
  // show up in the recorded node kind.
  ast::Document schema = Parse(
      "schema { query: Query } scalar Int "
      "extend type Ext { e: Int } type Ext { d: Int } "
      "type TypeName_One_longTail { one: Int } type Gone { g: Int } "
      "type Query { q: Int }");
  Walker walker(48);
  Recorder rec;
  std::vector<std::string> seen;
  rec.hook = [&](std::string_view event, int) {
    if (event.rfind("enter Field", 0) == 0) {
      seen.push_back(walker.Path.DotDelimitedString() + ":" +
                     std::string(schema.NodeNameBytes(walker.EnclosingTypeDefinition)) + ":" +
                     ast::String(walker.EnclosingTypeDefinition.Kind));
    }
  };
  walker.RegisterEnterFieldVisitor(&rec);
  // Runs one query with the shared walker and schema, so what the walker remembers about the
  // schema carries over from call to call. `seen` is shared too and has to be cleared first.
  auto walk = [&](std::string_view query) {
    seen.clear();
    ast::Document doc = Parse(query);
    operationreport::Report report;
    walker.Walk(&doc, &schema, &report);
    std::vector<std::string> out = seen;
    for (const auto& e : report.ExternalErrors) out.push_back(e.Message);
    return out;
  };

  // `... on Gone` inside a Query selection is walked without an error although the two are
  // unrelated object types: the walker resolves type conditions but does not check that they can
  // apply. The path stays "query" while the enclosing type becomes Gone.
  EXPECT_THAT(walk("fragment F on TypeName_One_longTail { one } fragment G on Ext { d } "
                   "{ ... on Gone { g } }"),
              ElementsAre("TypeName_One_longTail:TypeName_One_longTail:NodeKindObjectTypeDefinition",
                          "Ext:Ext:NodeKindObjectTypeDefinition", "query:Gone:NodeKindObjectTypeDefinition"));
  // Same length, same first and last eight bytes as the existing TypeName_One_longTail, so a match
  // on those alone would wrongly accept it.
  EXPECT_THAT(walk("fragment F on TypeName_Two_longTail { one }"),
              ElementsAre("Unknown type \"TypeName_Two_longTail\"."));
  // The walker has already resolved Gone on this same schema object, so the next walk must notice
  // the removal and not answer from what it knew.
  ASSERT_TRUE(schema.RemoveObjectTypeDefinition("Gone"));
  EXPECT_THAT(walk("{ ... on Gone { g } }"), ElementsAre("Unknown type \"Gone\"."));
}

// A field's arguments are matched against the field definition found when
// the field was entered; a lookup for another field (here after a nested
// field was entered) must not get that definition.
TEST(WalkerTest, ArgumentDefinitionsOfTheFieldAnAncestor) {
  ast::Document schema = Parse(
      "schema { query: Query } scalar Int "
      "type Query { a(x: Int): Query b(x: Int, y: Int): Query c: Int }");
  // Argument refs are x = 0 and y = 1. Each argument is later looked up on both fields, including
  // the one it was not written on.
  ast::Document doc = Parse("{ a(x: 1) { b(y: 2) { c } } }");
  Walker walker(48);
  Recorder rec;
  std::vector<std::string> seen;
  rec.hook = [&](std::string_view event, int) {
    const bool leave_set = event.rfind("leave SelectionSet", 0) == 0;
    if (event.rfind("enter Argument", 0) != 0 && !leave_set) return;
    // Lets only events directly below a field through. The operation's own selection set is
    // dropped here, as its parent is the operation.
    if (walker.Ancestor().Kind != ast::NodeKindField) return;
    for (int argument = 0; argument < 2; ++argument) {
      // Asks about both arguments wherever the walk stands. Field `a` declares no `y`, so "a y -"
      // must come out, also when leaving the set of `a`, after the definition of `b` was the
      // latest one found. If the lookup used the latest definition, it would give "a y y" there.
      const auto [def, found] = walker.ArgumentInputValueDefinition(argument);
      seen.push_back(fmt::format("{}{} {} {}", leave_set ? "leave set of " : "", walker.AncestorNameBytes(),
                                 doc.ArgumentNameBytes(argument),
                                 found ? schema.InputValueDefinitionNameBytes(def) : "-"));
    }
  };
  walker.RegisterEnterArgumentVisitor(&rec);
  walker.RegisterLeaveSelectionSetVisitor(&rec);
  operationreport::Report report;
  walker.Walk(&doc, &schema, &report);
  EXPECT_FALSE(report.HasErrors()) << report.Error();
  EXPECT_THAT(seen, ElementsAre("a x x", "a y -", "b x x", "b y y", "leave set of b x x", "leave set of b y y",
                                "leave set of a x x", "leave set of a y -"));
}

TEST(WalkerTest, SkipStopAndRevisit) {
  {  // skip in an enter-field visitor: the rest of the field is left out
    Fixture f("{ a(x: 1) { b } name }", false);
    f.rec.hook = [&](std::string_view event, int ref) {
      // Refs are b = 0, a = 1 and name = 2. Skipping `a` omits its argument, its selection set and
      // its own leave event, and visitors registered later for the same event are not called for
      // it either.
      if (event == "enter Field 1" && ref == 1) f.walker.SkipNode();
    };
    Recorder second;
    f.walker.RegisterEnterFieldVisitor(&second);
    f.Walk();
    EXPECT_THAT(f.rec.events, ElementsAre("enter Document 0", "enter OperationDefinition 0", "enter SelectionSet 1",
                                          "enter Field 1", "enter Field 2", "leave Field 2", "leave SelectionSet 1",
                                          "leave OperationDefinition 0", "leave Document 0"));
    EXPECT_THAT(second.events, ElementsAre("enter Field 2"));
  }
  {  // skip in an enter-document visitor ends the walk
    Fixture f("{ a { b } }", false);
    f.rec.hook = [&](std::string_view event, int) {
      // With the document skipped there is no leave-document event, just as a skipped field has no
      // leave event.
      if (event == "enter Document 0") f.walker.SkipNode();
    };
    f.Walk();
    EXPECT_THAT(f.rec.events, ElementsAre("enter Document 0"));
  }
  {  // revisit on the first call only: called twice, the next visitor once
    Fixture f("{ name }", false);
    int calls = 0;
    f.rec.hook = [&](std::string_view event, int) {
      // The && counts every call but asks for a revisit on the first only. The revisit calls this
      // visitor again before later ones get their turn, so the second recorder still sees the
      // field once.
      if (event == "enter Field 0" && ++calls == 1) f.walker.RevisitNode();
    };
    Recorder second;
    f.walker.RegisterEnterFieldVisitor(&second);
    f.Walk();
    EXPECT_EQ(calls, 2);
    EXPECT_THAT(second.events, ElementsAre("enter Field 0"));
  }
  {  // stop deep down: nothing more runs and the stacks stay where it stopped
    Fixture f("{ a { b c } name }", false);
    f.rec.hook = [&](std::string_view event, int) {
      // Field 0 is `b`, inside the set of `a`. Document, operation, outer set, `a` and inner set
      // enclose it, which gives Depth 5, while Ancestors holds four entries.
      if (event == "enter Field 0") f.walker.Stop();
    };
    f.Walk();
    EXPECT_EQ(f.rec.events.back(), "enter Field 0");
    EXPECT_EQ(f.walker.Path.DotDelimitedString(), "query.a");
    EXPECT_EQ(f.walker.Depth, 5);
    EXPECT_EQ(f.walker.Ancestors.size(), 4u);

    // The same walker walks again as a fresh one.
    f.rec.hook = nullptr;
    // Cleared so that the count below covers the second walk alone.
    f.rec.events.clear();
    f.walker.Walk(&f.doc, &f.schema, &f.report);
    // Eight nodes are entered and left: the document, the operation, two selection sets and the
    // fields a, b, c and name. That makes 16 events and shows that neither the stop nor the
    // leftover stacks carried over.
    EXPECT_EQ(f.rec.events.size(), 16u);
    EXPECT_EQ(f.rec.events.back(), "leave Document 0");
    EXPECT_THAT(f.walker.Ancestors, IsEmpty());
    EXPECT_EQ(f.walker.EnclosingTypeDefinition, ast::InvalidNode);
  }
}

TEST(WalkerTest, ErrorHelpersKeepTheirPath) {
  Fixture f("{ user { id } }", false);
  f.rec.hook = [&](std::string_view event, int) {
    if (event == "enter Field 0") {
      // An empty error is not an error: the call returns false, records nothing and lets the walk
      // go on to the next statement.
      EXPECT_FALSE(f.walker.HandleInternalErr(Error()));
      // Records an internal and an external error and stops. The external error is given a
      // location but no path; the walker fills in its current one, which for the field `id` is
      // [query,user], without `id` itself.
      f.walker.StopWithErr(libs::pkgerrors::New("inner"), {"outer", {}, {{1, 2}}});
    }
  };
  f.Walk();
  // The walk after does not change the recorded path.
  f.rec.hook = nullptr;
  ast::Document other = Parse("{ name }");
  // The second walk changes the walker's path, and the null report keeps its results out of
  // f.report. The recorded error must therefore hold a path of its own.
  f.walker.Walk(&other, &f.schema, nullptr);
  EXPECT_EQ(f.report.Error(), "internal: inner\nexternal: outer, locations: [{Line:1 Column:2}], path: [query,user]");
}

TEST(WalkerTest, FilterRefusesOneVisitor) {
  // Refuses one visitor for one event kind and logs every question. Visitors are told apart by raw
  // address, so the filter must be handed the same address that `&f.rec` yields here.
  struct RefuseFirstField : VisitorFilter {
    const void* refused = nullptr;
    std::vector<std::string> asked;
    bool AllowVisitor(VisitorKind kind, int ref, const void* visitor) override {
      asked.push_back(fmt::format("{} {}", String(kind), ref));
      return !(kind == VisitorKind::EnterField && visitor == refused);
    }
  };
  Fixture f("{ name }", false);
  Recorder second;
  f.walker.RegisterEnterFieldVisitor(&second);
  RefuseFirstField filter;
  filter.refused = &f.rec;
  f.walker.SetVisitorFilter(&filter);
  f.Walk();
  EXPECT_THAT(second.events, ElementsAre("enter Field 0"));
  EXPECT_EQ(std::count(f.rec.events.begin(), f.rec.events.end(), "enter Field 0"), 0);
  EXPECT_EQ(filter.asked.front(), "EnterDocument 0");
  // The filter is asked once per registered visitor, not once per node: two visitors are
  // registered for entering fields, so the single field leads to two questions.
  EXPECT_EQ(std::count(filter.asked.begin(), filter.asked.end(), "EnterField 0"), 2);
}

TEST(WalkerTest, EditsDuringTheWalk) {
  {  // removing the current selection while leaving it starts the set again
    Fixture f("{ name user { id } a { b } }", false);
    bool removed = false;
    f.rec.hook = [&](std::string_view event, int ref) {
      if (event.rfind("leave Field", 0) == 0 && f.doc.FieldNameBytes(ref) == "user" && !removed) {
        removed = true;
        // Selection set 2 is the outermost one, since the sets of `user` and `a` were parsed
        // before it, and index 1 in it is `user`. The removal happens during the leave event of
        // the very selection being removed.
        f.doc.Refs.RemoveAt(f.doc.SelectionSets[2].SelectionRefs, 1);
      }
    };
    f.Walk();
    std::vector<std::string> fields;
    for (const auto& e : f.rec.events) {
      if (e.rfind("enter Field", 0) == 0) fields.push_back(e);
    }
    // name, user, id; then again from the start: name, a, b.
    EXPECT_THAT(fields, ElementsAre("enter Field 0", "enter Field 2", "enter Field 1", "enter Field 0",
                                    "enter Field 4", "enter Field 3"));
  }
  {  // overwriting a ref in place without changing the length: no new pass
    Fixture f("{ name user { id } }", false);
    int name_visits = 0;
    f.rec.hook = [&](std::string_view event, int ref) {
      if (event.rfind("enter Field", 0) == 0 && f.doc.FieldNameBytes(ref) == "name") {
        ++name_visits;
        auto list = f.doc.Refs.MutableView(f.doc.SelectionSets[1].SelectionRefs);
        // Writes through the view without changing the list's length or content. A second visit of
        // `name` would mean that asking for a writable view alone restarts the set.
        list[0] = list[0];
      }
    };
    f.Walk();
    EXPECT_EQ(name_visits, 1);
  }
  {  // a directive removed from the list while visited: the copy is walked
    Fixture f("{ name @d @e @two }", false);
    f.rec.hook = [&](std::string_view event, int ref) {
      // Removing @d moves @e to the front of the field's list. A walk that went through the live
      // list by position would continue at position 1, find @two there and miss @e.
      if (event == "enter Directive 0") f.doc.RemoveDirectiveFromNode(ast::Node{ast::NodeKindField, 0}, ref);
    };
    f.Walk();
    std::vector<std::string> directives;
    for (const auto& e : f.rec.events) {
      if (e.rfind("enter Directive", 0) == 0) directives.push_back(e);
    }
    EXPECT_THAT(directives, ElementsAre("enter Directive 0", "enter Directive 1", "enter Directive 2"));
  }
}

// Directives and their arguments are not visited on fragment spreads or on fragment definitions.
// Nor does the walker check where a directive is allowed: @d is not declared for fragment
// definitions, yet the report stays free of errors.
TEST(WalkerTest, NotVisited) {
  Fixture f("query ($v: Int = 1) { ...F @d(x: 2) } fragment F on Query @d(x: 3) { name }", false);
  f.Walk();
  EXPECT_FALSE(f.report.HasErrors()) << f.report.Error();
  for (const auto& e : f.rec.events) {
    EXPECT_EQ(e.find("Directive"), std::string::npos) << e;
    EXPECT_EQ(e.find("Argument"), std::string::npos) << e;
  }
  // Shows that the spread itself was reached; without this the loop above would also pass if the
  // walk had ended early.
  EXPECT_THAT(f.rec.events, ::testing::Contains("enter FragmentSpread 0"));
}

TEST(WalkerTest, RemovedRootNodesAreSkipped) {
  Fixture f("{ name } { user { id } }", false);
  // A root node of unknown kind stands for a removed one. Event 0 is the document, so event 1 must
  // already be the second operation.
  f.doc.RootNodes[0] = ast::Node{ast::NodeKindUnknown, 0};
  f.Walk();
  EXPECT_EQ(f.rec.events[1], "enter OperationDefinition 1");
}

TEST(WalkerTest, DeferredFunctionsRunAtTheNextField) {
  Fixture f("{ user { id } }", false);
  std::vector<std::string> order;
  f.rec.hook = [&](std::string_view event, int) {
    order.push_back(std::string(event));
    // Deferred while the outer set is entered. The function runs after the enter visitors of the
    // next field, `user`, and before that field's own selection set.
    if (event == "enter SelectionSet 1") f.walker.Defer([&] { order.push_back("deferred"); });
  };
  f.Walk();
  // Skips the enter events of document and operation at positions 0 and 1 and takes the four
  // entries that follow.
  EXPECT_THAT(std::vector<std::string>(order.begin() + 2, order.begin() + 6),
              ElementsAre("enter SelectionSet 1", "enter Field 1", "deferred", "enter SelectionSet 0"));
}

TEST(WalkerTest, Registration) {
  struct V : FieldVisitor {
    std::vector<std::string>* log;
    const char* name;
    V(std::vector<std::string>* l, const char* n) : log(l), name(n) {}
    void EnterField(int) override { log->push_back(std::string("enter ") + name); }
    void LeaveField(int) override { log->push_back(std::string("leave ") + name); }
  };
  std::vector<std::string> log;
  V v(&log, "v");
  V w(&log, "w");
  ast::Document schema = Parse(kSchema);
  ast::Document doc = Parse("{ name }");
  Walker walker(48);
  walker.RegisterFieldVisitor(&v);
  walker.RegisterEnterFieldVisitor(&w);
  // Registering the same visitor twice is not filtered out: `w` is called twice per field. Calls
  // follow the order of registration, and `w` gets no leave event because it registered for
  // entering only.
  walker.RegisterEnterFieldVisitor(&w);
  walker.Walk(&doc, &schema, nullptr);
  EXPECT_THAT(log, ElementsAre("enter v", "enter w", "enter w", "leave v"));

  Recorder all;
  Walker bundles(48);
  bundles.RegisterAllNodesVisitor(&all);
  // Kinds are numbered from 1, so the loops run up to and including kNumVisitorKinds.
  for (int k = 1; k <= kNumVisitorKinds; ++k) EXPECT_EQ(bundles.VisitorCount(static_cast<VisitorKind>(k)), 1u) << k;
  bundles.ResetVisitors();
  bundles.RegisterExecutableVisitor(&all);
  for (int k = 1; k <= kNumVisitorKinds; ++k) {
    // The executable bundle covers kinds 1 to 14 and 17 to 20, and the type-system bundle below
    // covers 21 and up. Kinds 15 and 16 are in neither and are reached only through
    // RegisterAllNodesVisitor or a registration of their own. Renumbering VisitorKind breaks these
    // ranges.
    EXPECT_EQ(bundles.VisitorCount(static_cast<VisitorKind>(k)), (k <= 14 || k == 17 || k == 18 || k == 19 || k == 20) ? 1u : 0u) << k;
  }
  bundles.ResetVisitors();
  bundles.RegisterTypeSystemVisitor(&all);
  for (int k = 1; k <= kNumVisitorKinds; ++k) {
    EXPECT_EQ(bundles.VisitorCount(static_cast<VisitorKind>(k)), k >= 21 ? 1u : 0u) << k;
  }
  bundles.ResetVisitors();
  // After a reset the walker runs without visitors. It must still complete without an error, and
  // the recorder registered earlier must stay silent.
  bundles.Walk(&doc, &schema, nullptr);
  EXPECT_THAT(all.events, IsEmpty());
  EXPECT_FALSE(bundles.Report->HasErrors());
  EXPECT_EQ(String(VisitorKind::EnterOperation), "EnterOperation");
  EXPECT_EQ(String(static_cast<VisitorKind>(63)), "VisitorKind(63)");
}

TEST(WalkerTest, Lookups) {
  Fixture f("{ a(x: 1, z: 2) @two(y: 3) { b } }", false);
  std::vector<std::string> seen;
  f.rec.hook = [&](std::string_view event, int ref) {
    if (event.rfind("enter Argument", 0) == 0) {
      // `z` is not declared on Query.a; the lookup answers false and the walker itself reports
      // nothing. For `y` the parent is the directive @two, whose first declaration has no
      // arguments, so the lookup has to go on to the second one.
      const auto [def, found] = f.walker.ArgumentInputValueDefinition(ref);
      seen.push_back(fmt::format("{} {} {} {}", f.walker.AncestorNameBytes(), f.doc.ArgumentNameBytes(ref), found,
                                 found ? f.schema.InputValueDefinitionNameBytes(def) : "-"));
    }
    if (event.rfind("enter Field", 0) == 0 || event.rfind("enter SelectionSet 0", 0) == 0) {
      // SelectionSet 0 is the inner set of `a`, and field 1 is `a` itself. The same field is thus
      // looked up twice: when it is entered, with Query enclosing, and again inside its own set,
      // where the enclosing type is A.
      const int field = event.rfind("enter Field", 0) == 0 ? ref : 1;
      const auto [def, found] = f.walker.FieldDefinition(field);
      seen.push_back(fmt::format("{} def {} {}", f.doc.FieldNameBytes(field), found,
                                 found ? f.schema.FieldDefinitionNameBytes(def) : "-"));
    }
    if (event == "enter Document 0") {
      // At the document there is no parent node, so the lookups must give their empty answers
      // instead of failing: ref -1 with false, the invalid node and an empty name.
      EXPECT_EQ(f.walker.ArgumentInputValueDefinition(0), std::make_pair(-1, false));
      EXPECT_EQ(f.walker.Ancestor(), ast::InvalidNode);
      EXPECT_EQ(f.walker.AncestorNameBytes(), "");
    }
  };
  f.Walk();
  EXPECT_THAT(seen, ElementsAre("a def true a", "a x true x", "a z false -", "two y true y",
                                "a def false -",  // inside a's set, `a` is looked up on A
                                "b def true b"));
  EXPECT_EQ(f.walker.FieldDefinitionDirectiveArgumentValueByName(0, "d", "x").second, false);
}

// ---- Fields recorded in the operation document ------------------------------------------

// A record answers for its field only while the field keeps its name range
// and is selected on the same type, against the same state of the same
// schema document; otherwise the index is asked. Each case changes one of
// these after the record was made.
TEST(DefinitionFieldsTest, RecordsAnswerOnlyForTheirFieldTypeAndSchema) {
  const ast::Document schema = Parse(kSchema);
  ast::Document other = Parse(kSchema);  // the same text, another document
  // Looks names up in `schema`. Both documents come from the same text, so equal node refs cannot
  // tell them apart and the document itself has to count.
  const auto node = [&](std::string_view name) { return schema.Index.FirstNonExtensionNodeByNameBytes(name).first; };
  const ast::Node query = node("Query");
  const ast::Node user = node("User");
  // `change` may edit the query document or redirect the declaring type or schema used for the
  // lookup afterwards. `answers` says whether the record made earlier may still be used.
  struct Case {
    std::string_view name;
    bool answers;
    std::function<void(ast::Document& doc, ast::Node& declaring, const ast::Document*& definition)> change;
  };
  const Case cases[] = {
      {"nothing changed", true, [](ast::Document&, ast::Node&, const ast::Document*&) {}},
      {"another type", false, [&](ast::Document&, ast::Node& declaring, const ast::Document*&) { declaring = user; }},
      {"another name", false,
       [](ast::Document& doc, ast::Node&, const ast::Document*&) { doc.Fields[0].Name = doc.Fields[1].Name; }},
      {"another schema document", false,
       [&](ast::Document&, ast::Node&, const ast::Document*& definition) { definition = &other; }},
      {"the schema grown", false,
       [&](ast::Document&, ast::Node&, const ast::Document*& definition) {
         other.Input.AppendInputString(" ");
         definition = &other;
       }},
      {"the document reset and read again", false,
       [](ast::Document& doc, ast::Node&, const ast::Document*&) {
         doc.Reset();
         EXPECT_FALSE(doc.Input.ResetInputString("{ name a }"));
         operationreport::Report report;
         astparser::Parser().Parse(doc, report);
       }},
      {"a copy", true,
       [](ast::Document& doc, ast::Node&, const ast::Document*&) {
         ast::Document copy;
         copy.CopyFrom(doc);
         doc.Reset();
         doc.CopyFrom(copy);
       }},
  };
  for (const Case& c : cases) {
    ast::Document doc = Parse("{ a name }");
    DefinitionFields fields;
    fields.Sync(&other);  // records made against `other` answer nothing below
    DefinitionFields::Field found;
    ASSERT_EQ(fields.FindField(other, doc, &doc, 0, other.Index.FirstNonExtensionNodeByNameBytes("Query").first, "a",
                               &found),
              DefinitionFields::Result::kFound);
    fields.Sync(&schema);
    // A record for this field exists, but it was made against `other`. The equal text and refs
    // must not make it valid for `schema`.
    ASSERT_FALSE(fields.Recorded(doc, 0, query, &found)) << c.name;
    ASSERT_EQ(fields.FindField(schema, doc, &doc, 0, query, "a", &found), DefinitionFields::Result::kFound);
    const int32_t a_definition = found.field_definition;

    ast::Node declaring = query;
    const ast::Document* definition = &schema;
    c.change(doc, declaring, definition);
    // Sync comes before the lookups because `change` may have switched to another schema document.
    fields.Sync(definition);
    DefinitionFields::Field recorded;
    EXPECT_EQ(fields.Recorded(doc, 0, declaring, &recorded), c.answers) << c.name;
    if (c.answers) {
      EXPECT_EQ(recorded.field_definition, a_definition) << c.name;
      EXPECT_EQ(recorded.type, node("A")) << c.name;
    }
    // Whatever the record says, the answer is the index's.
    const std::string_view name = doc.Input.ByteSlice(doc.Fields[0].Name);
    DefinitionFields::Field want;
    DefinitionFields::Field got;
    // FindBuilt goes by type and name alone and takes no query document, so it gives the reference
    // answer. Not found is a valid one too: with User as declaring type, `a` does not exist, and
    // FindField must say the same.
    const DefinitionFields::Result want_result = fields.FindBuilt(*definition, declaring, name, &want);
    EXPECT_EQ(fields.FindField(*definition, doc, nullptr, 0, declaring, name, &got), want_result) << c.name;
    if (want_result == DefinitionFields::Result::kFound) {
      EXPECT_EQ(got.field_definition, want.field_definition) << c.name;
      EXPECT_EQ(got.type, want.type) << c.name;
    }
  }
}

// ---- Bounds --------------------------------------------------------------------------

// A query `{ a { a { ... } } }` nested `levels` deep, built directly (the
// parser refuses such depth), against `type Query { a: Query }`.
ast::Document DeepQuery(int levels) {
  ast::Document doc = Parse("{ a }");
  int32_t inner = 0;  // field ref
  for (int i = 0; i < levels; ++i) {
    const int32_t set = doc.AddSelectionSet().Ref;
    doc.AddSelection(set, ast::Selection{ast::SelectionKindField, inner});
    // A copy of the leaf field, which keeps the name range pointing at the `a` in the parsed text.
    // Field 0 is never modified, so each copy starts without selections. With levels = 2, field 1
    // holds field 0 and field 2 holds field 1.
    ast::Field field = doc.Fields[0];
    field.SelectionSet = set;
    field.HasSelections = true;
    inner = doc.AddField(field).Ref;
  }
  // Selection 0 is the one the parser made for the operation's own set. Pointing it at the
  // outermost field attaches the whole chain, levels + 1 fields in all.
  doc.Selections[0].Ref = inner;
  return doc;
}

// A host thread's stack; sanitizer builds need several times more per frame.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHostStackBytes = 4 * 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature and GCC through the macro tested first. The
// check is nested because a preprocessor without __has_feature could not parse the call within one
// combined condition.
constexpr size_t kHostStackBytes = 4 * 256 * 1024;
#else
constexpr size_t kHostStackBytes = 256 * 1024;
#endif
#else
constexpr size_t kHostStackBytes = 256 * 1024;
#endif

TEST(WalkerTest, DeepDocumentGetsAnErrorOnASmallStack) {
  ast::Document schema = Parse("schema { query: Query } type Query { a: Query }");
  // 5000 nested fields go far beyond the accepted depth, so the walker has to give up through its
  // own limit before the small stack runs out.
  ast::Document doc = DeepQuery(5000);
  Recorder rec;
  Walker walker(48);
  walker.RegisterFieldVisitor(&rec);
  operationreport::Report report;
  // pthread_create passes a single pointer, so the arguments are bundled here. The struct lives on
  // this function's stack and stays valid because the thread is joined before the function
  // returns.
  struct Args {
    Walker* walker;
    ast::Document* doc;
    ast::Document* schema;
    operationreport::Report* report;
  } args{&walker, &doc, &schema, &report};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHostStackBytes);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Args*>(p);
                  a->walker->Walk(a->doc, a->schema, a->report);
                  return nullptr;
                },
                &args),
            0);
  // The report is filled by the other thread, so it may be read only after the join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(report.ExternalErrors.size(), 1u);
  EXPECT_EQ(report.ExternalErrors[0].Message, "nesting deeper than 512 levels");
  // Every nested field costs two levels, the field and its selection set, so 512 levels make 256
  // fields, plus the leading "query".
  EXPECT_EQ(report.ExternalErrors[0].Path.Items.size(), 257u);  // "query" and 256 fields

  // A document within the bound walks without error.
  report.Reset();
  // The deepest field sits at depth 3 + 2 * 250 = 503, below the limit of 512. The walker is the
  // one that just failed, so this also checks that it can be used again.
  ast::Document ok = DeepQuery(250);
  walker.Walk(&ok, &schema, &report);
  EXPECT_FALSE(report.HasErrors()) << report.Error();
}

TEST(WalkerTest, VisitorsThatNeverSettleAreStopped) {
  {  // a selection-set visitor that swaps two selections on every visit
    Fixture f("{ name user { id } }", false);
    f.rec.hook = [&](std::string_view event, int ref) {
      if (event.rfind("leave Field", 0) == 0 && f.doc.FieldNameBytes(ref) == "name") {
        auto& list = f.doc.SelectionSets[1].SelectionRefs;
        const std::vector<int32_t> swapped = {f.doc.Refs.At(list, 1), f.doc.Refs.At(list, 0)};
        // Installs a new list of the same length with the two refs exchanged. Each new pass visits
        // `name` again, which swaps again, so the set would restart without end. Both refs are
        // read before the list is replaced.
        list = f.doc.Refs.NewList(swapped);
      }
    };
    f.Walk();
    EXPECT_THAT(f.report.Error(), ::testing::HasSubstr("do not settle"));
    // Giving up must be reported once, not once per pass or per enclosing level.
    EXPECT_EQ(f.report.InternalErrors.size(), 1u);
  }
  {  // a visitor that always asks for a revisit
    Fixture f("{ name }", false);
    f.rec.hook = [&](std::string_view event, int) {
      if (event == "enter Field 0") f.walker.RevisitNode();
    };
    f.Walk();
    // The message names the event kind and the node, which is enough to find the visitor that
    // keeps asking.
    EXPECT_EQ(f.report.Error(), "internal: walker: a EnterField visitor asked to revisit node 0 more than 68 times");
  }
}

}  // namespace
}  // namespace quorb::pkg::astvisitor
