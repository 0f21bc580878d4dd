/*
 * Checks operation and definition normalization by comparing printed documents and report texts
 * with expected ones. Several groups hand a table of operations to RunCases, which normalizes each
 * query on the ordinary path, normalizes it again through the walker alone, and requires the same
 * outcome from both as well as the expected text. Other groups parse and normalize by hand because
 * they expect errors, pass variables, or build shared selections directly in the document.
 * Normalization rewrites a document in place, so a second run on the same query starts from a
 * fresh parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astnormalization/test_util.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace quorb::pkg::astnormalization {
namespace {

using testutil::Canonical;
using testutil::Normalized;
using testutil::kSchema;

// Both members are GraphQL source. The expected text goes through Canonical before it is compared,
// so its spacing need not match the printer's.
struct Case {
  std::string input;
  std::string want;
};

// The printed outcome and the report of the normalizer whose every walk is
// the walker's own.
std::string WalkerOnly(std::string_view query, const std::vector<Option>& opts) {
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(kSchema);
  // The query is parsed again here, so this run starts from the original text and not from a
  // document the ordinary path has already rewritten.
  auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
  OperationNormalizer n(opts);
  operationreport::Report r;
  n.NormalizeOperationWithWalker(&doc, &schema, &r);
  // Joining the report text to the printed document lets one string comparison in RunCases catch a
  // difference in either of them.
  return astprinter::PrintString(&doc, nullptr).first + " | " + r.Error();
}

// Every case also checks that the walks made without the walker (the
// selection rules', the idle first walk passed over) change the document as
// the walker's walks do.
void RunCases(const std::vector<Case>& cases, std::vector<Option> opts = {}) {
  for (const Case& c : cases) {
    auto o = testutil::NormalizeWithReport(kSchema, c.input, opts);
    EXPECT_EQ(o.printed + " | " + o.report.Error(), WalkerOnly(c.input, opts)) << c.input;
    EXPECT_FALSE(o.report.HasErrors()) << o.report.Error() << "\n" << c.input;
    // An expected text that prints as nothing would match an empty outcome, so it stops the table
    // here. The ASSERT returns from RunCases only; the calling test goes on after it.
    ASSERT_FALSE(Canonical(c.want).empty());
    EXPECT_EQ(o.printed, Canonical(c.want)) << c.input;
  }
}

TEST(NormalizerTest, PrintedFormIsCompared) {
  EXPECT_EQ(Canonical("{ a { x } }"), "{a {x}}");
  // Guards the comparison itself: if two unmerged fields printed like the merged one, the merging
  // cases further down would prove nothing.
  EXPECT_NE(Normalized(kSchema, "{ a { x } a { y } }", {}), Canonical("{ a { x } a { y } }"));
}

TEST(NormalizerTest, PipelineShape) {
  OperationNormalizer plain;
  // Without options the pipeline still has two walkers, the first walk and the selection walk.
  // ReportErrorsStopThePipeline depends on that split.
  EXPECT_EQ(plain.WalkerCount(), 2u);
  EXPECT_FALSE(plain.HasVariablesExtraction());
  EXPECT_FALSE(plain.HasDefinitionNormalizer());
  OperationNormalizer all{WithInlineFragmentSpreads(), WithRemoveFragmentDefinitions(), WithRemoveUnusedVariables(),
                          WithNormalizeDefinition()};
  EXPECT_TRUE(all.HasDefinitionNormalizer());
  EXPECT_TRUE(all.Options().fragmentSpreadInline);
}

TEST(NormalizerTest, IncludeAndSkip) {
  // Only a directive whose single argument is a literal boolean is resolved. With a variable, a
  // number or an extra argument it stays as written. A resolved directive that keeps its field is
  // removed alone, so the unrelated @foo and @bar keep their order, and one that excludes the
  // field takes the whole selection with it, whatever the other directives say. Inline fragments
  // follow the same rule, while fragment spreads and operations keep their directives. The sibling
  // "c: b" leaves the selection set with an item after a drop.
  RunCases({
      {"{ a @include(if: false) { x } b }", "{ b }"},
      {"{ a @skip(if: false) { x } b }", "{ a { x } b }"},
      {"query($show: Boolean) { a @include(if: $show) { x } }", "query($show: Boolean) { a @include(if: $show) { x } }"},
      {"{ b @include(if: 1) }", "{ b @include(if: 1) }"},
      {"{ b @include(if: true, other: 1) }", "{ b @include(if: true, other: 1) }"},
      {"{ b @include(if: true) @skip(if: true) @foo c: b }", "{ c: b }"},
      {"{ b @include(if: true) @foo @skip(if: false) }", "{ b @foo }"},
      {"{ b @include(if: true) @include(if: true) @foo @skip(if: false) @bar @include(if: true) }", "{ b @foo @bar }"},
      {"{ b @include(if: true) @include(if: true) @skip(if: true) @include(if: true) c: b }", "{ c: b }"},
      {"{ ... on Query @include(if: false) { b } c: b }", "{ c: b }"},
      {"{ ...F @include(if: false) b } fragment F on Query { b }",
       "{ ...F @include(if: false) b } fragment F on Query { b }"},
      {"query Q @skip(if: true) { b }", "query Q @skip(if: true) { b }"},
      {"query Q @skip(if: false) { b }", "query Q @skip(if: false) { b }"},
      // Drops after a large sibling do not change it.
      {"{ a { x y z { x } } b @skip(if: true) b @skip(if: true) c: b }", "{ a { x y z { x } } c: b }"},
  });
}

TEST(NormalizerTest, SelfAliasAndInlineFragments) {
  // An alias is removed only when it equals the field name exactly, so "b: b" becomes "b" and "B:
  // b" stays. An inline fragment dissolves into its parent when its condition adds no restriction:
  // one on Node inside user goes, but one on User inside node must stay, since it narrows the
  // type. A directive also keeps the fragment, because dissolving it would lose the directive.
  RunCases({
      {"{ b: b }", "{ b }"},
      {"{ B: b }", "{ B: b }"},
      {"{ ... on Query { b } c: b }", "{ b c: b }"},
      {"{ ... { b } }", "{ b }"},
      {"{ ... on Query @foo { b } }", "{ ... on Query @foo { b } }"},
      {"{ ... { ... { b ... on Query { c: b } } } }", "{ b c: b }"},
      {"{ user { ... on Node { id } } }", "{ user { id } }"},
      {"{ node { ... on User { id } ... on Node { id } } }", "{ node { ... on User { id } id } }"},
  });
}

TEST(NormalizerTest, MergeAndDeduplicate) {
  // Fields merge when name, alias, arguments and directives agree. Arguments are compared in
  // written order, so c(x: 1, y: 2) and c(y: 2, x: 1) stay apart although they mean the same.
  // Merged items keep the position of the first field: "a { x } a { y } a { x z { x } } a { z { y
  // } }" gives one a holding x, y and z, and z in turn holds x and y. In "{ b: b b }" the alias
  // goes but both leaves remain, so the result is not a fully deduplicated set.
  RunCases({
      {"{ a { x } a { y } }", "{ a { x y } }"},
      {"{ c(k: 1) { x } c(k: 1) { y } }", "{ c(k: 1) { x y } }"},
      // Fields with different arguments do not merge.
      {"{ c(k: 1) { x } c(k: 2) { y } }", "{ c(k: 1) { x } c(k: 2) { y } }"},
      {"{ a @d { x } a @d { y } }", "{ a @d { x y } }"},
      {"{ a { x } b: a { y } }", "{ a { x } b: a { y } }"},
      {"{ b b }", "{ b }"},
      {"{ c(k: 1) { x } c(k: 1) { x } }", "{ c(k: 1) { x } }"},
      {"{ f(x: 1) f(x: 2) }", "{ f(x: 1) f(x: 2) }"},
      {"query($v: Int) { f(x: $v) f(x: $v) }", "query($v: Int) { f(x: $v) }"},
      {"{ c(x: 1, y: 2) { x } c(y: 2, x: 1) { x } }", "{ c(x: 1, y: 2) { x } c(y: 2, x: 1) { x } }"},
      {"{ a { x } a { x } }", "{ a { x } }"},
      {"{ b: b b }", "{ b b }"},
      {"{ a { x } a { y } a { x z { x } } a { z { y } } }", "{ a { x y z { x y } } }"},
      // Leaves and fields with selections of one name and alias stay apart:
      // the leaves are deduplicated, the others merged; in a short set and
      // in one long enough to be hashed.
      {"{ a { z z { x } z z { y } } }", "{ a { z z { x y } } }"},
      {"{ a { z x z { x } y z x z { y } y w: z { x } w: z } }", "{ a { z x z { x y } y w: z { x } w: z } }"},
  });
}

TEST(NormalizerTest, MergingLeavesSharedSelectionsAlone) {
  // Fragment inlining shares selections between places: merging in one
  // place must not show up in the other.
  const std::string got = Normalized(kSchema,
                                     "{ a { ...F } c(k: 1) { ...F } } "
                                     "fragment F on A { z { x } z { y } }",
                                     {WithInlineFragmentSpreads(), WithRemoveFragmentDefinitions()});
  // F brings two z fields into both places, so each place has to show its own merge of x and y,
  // whether or not the other was merged first.
  EXPECT_EQ(got, Canonical("{ a { z { x y } } c(k: 1) { z { x y } } }"));
  const std::string got2 = Normalized(kSchema,
                                      "{ a { ...F z { y } } c(k: 1) { ...F } } "
                                      "fragment F on A { z { x } }",
                                      {WithInlineFragmentSpreads(), WithRemoveFragmentDefinitions()});
  // Here only a has the extra "z { y }". If the merge wrote into the set that came from F, the y
  // would also appear under c.
  EXPECT_EQ(got2, Canonical("{ a { z { x y } } c(k: 1) { z { x } } }"));
}

// In the second case a gains y from its own z, while c and the definition of F must still print "z
// { x }". The third case checks alias removal, flattening and deduplication in one document, and
// the fragment on User has its repeated name reduced both where it was inlined and in its own
// definition.
TEST(NormalizerTest, SharedSelectionsWithoutTheWalker) {
  // Inlined without removing the definitions: the selection rules walk the
  // shared sets in each place and the fragment definitions after.
  RunCases(
      {
          {"{ a { ...F } c(k: 1) { ...F } } fragment F on A { z { x } z { y } }",
           "{ a { z { x y } } c(k: 1) { z { x y } } } fragment F on A { z { x y } }"},
          {"{ a { ...F z { y } } c(k: 1) { ...F } } fragment F on A { z { x } }",
           "{ a { z { x y } } c(k: 1) { z { x } } } fragment F on A { z { x } }"},
          {"{ b: b node { ... on User { n: n ... on Node { id } } ...U } } fragment U on User { name name }",
           "{ b node { ... on User { n id } ... on User { name } } } fragment U on User { name }"},
      },
      {WithInlineFragmentSpreads()});
}

TEST(NormalizerTest, FragmentSpreadInlining) {
  // The definitions are removed as well, so an expected text shows just the operation, even in
  // cases where a spread could not be replaced.
  const std::vector<Option> opts = {WithInlineFragmentSpreads(), WithRemoveFragmentDefinitions()};
  // The parent type decides what a spread becomes. F on Node inside user turns into plain fields,
  // and U on User inside node or search becomes an inline fragment, because other types are
  // possible there. Where the types cannot meet, as with U inside a, the spread stays. A spread
  // with a directive becomes an inline fragment carrying that directive even when the types match,
  // since plain fields would lose the condition.
  RunCases(
      {
          {"{ ...Q } fragment Q on Query { b }", "{ b }"},
          {"{ user { ...N } } fragment N on Node { id }", "{ user { id } }"},
          {"{ node { ...U } } fragment U on User { name }", "{ node { ... on User { name } } }"},
          {"{ search { ...U } } fragment U on User { name }", "{ search { ... on User { name } } }"},
          {"{ a { ...U } } fragment U on User { name }", "{ a { ...U } }"},
          {"{ ...A } fragment A on Query { ...B } fragment B on Query { b }", "{ b }"},
          // A spread deeper than the fragment's own spread still resolves.
          {"{ ...F a { z { ...F } } } fragment F on Query { ...G } fragment G on Query { b }",
           "{ b a { z { ...F } } }"},
          {"{ user { ...F friends { ...F } } } fragment F on User { ...G } fragment G on User { name }",
           "{ user { name friends { name } } }"},
          // Directives of a spread stay in force.
          {"query($v: Boolean) { ...Q @include(if: $v) } fragment Q on Query { b }",
           "query($v: Boolean) { ... on Query @include(if: $v) { b } }"},
      },
      opts);
}

TEST(NormalizerTest, FragmentErrors) {
  // Fragment definitions are kept here, so a document left untouched prints the same as the whole
  // query, definitions included.
  const std::vector<Option> opts = {WithInlineFragmentSpreads()};
  const struct {
    std::string query;
    std::string error;
  } cases[] = {
      {"{ ...A } fragment A on Query { ...B } fragment B on Query { ...A }", "fragments cycle detected"},
      {"{ ...A } fragment A on Query { a { ...A } }", "fragments cycle detected"},
      {"{ ...Missing }", "fragment: Missing undefined"},
      {"{ ...F } fragment F on Nope { b }", "Unknown type \"Nope\"."},
  };
  for (const auto& c : cases) {
    auto r = testutil::NormalizeWithReport(kSchema, c.query, opts);
    // A cycle must be reported once, not again for each spread on it. The ASSERT also protects the
    // index into ExternalErrors on the next line.
    ASSERT_EQ(r.report.ExternalErrors.size(), 1u) << c.query << r.report.Error();
    EXPECT_EQ(r.report.ExternalErrors[0].Message, c.error) << c.query;
    // Nothing was replaced.
    EXPECT_EQ(r.printed, Canonical(c.query)) << c.query;
  }
}

TEST(NormalizerTest, FragmentBombFailsAtOnce) {
  // Thirty levels of fragments, each spreading the next twice: 2^30
  // selections once inlined.
  std::string q = "{ ...F0 }";
  // Fragment Fi spreads F(i+1) twice, so F1 is reached 2 times, F2 4 times and F30 2^30 times. The
  // query text itself grows only by one short definition per level.
  for (int i = 0; i < 30; ++i) {
    q += " fragment F" + std::to_string(i) + " on Query { ...F" + std::to_string(i + 1) + " a: b ...F" +
         std::to_string(i + 1) + " }";
  }
  // Ends the chain with a plain field. Without it F29 would spread an undefined fragment and the
  // test would meet a different error.
  q += " fragment F30 on Query { b }";
  auto r = testutil::NormalizeWithReport(kSchema, q, {WithInlineFragmentSpreads()});
  ASSERT_EQ(r.report.ExternalErrors.size(), 1u) << r.report.Error();
  // The limit is 2^20, far below the 2^30 copies a full expansion needs, so the error has to come
  // before the expansion is carried out.
  EXPECT_EQ(r.report.ExternalErrors[0].Message, "selections expand to more than 1048576 selections");
}

TEST(NormalizerTest, SharedSelectionBombFailsAtOnce) {
  // Selection sets shared the way inlining shares them, without any spread
  // left: a walk would meet 2^40 selections.
  auto [doc, report] = astparser::ParseGraphqlDocumentString("{ a { x } }");
  ASSERT_FALSE(report.HasErrors());
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(kSchema);
  // Follows the indexes from the operation to its selection set, to the first selection, to the
  // field a, and takes the set "{ x }" below it as the innermost level.
  int32_t set = doc.Fields[doc.Selections[doc.Refs.View(doc.SelectionSets[doc.OperationDefinitions[0].SelectionSet].SelectionRefs)[0]].Ref].SelectionSet;
  // Each round adds one field, one selection and one set but doubles the paths to x: after the
  // first round there are 2, after the second 4, after the fortieth 2^40. The document stays small
  // while a walk over it would not end in practical time.
  for (int i = 0; i < 40; ++i) {
    ast::Field f;
    f.Name = doc.Input.AppendInputString("z");
    f.SelectionSet = set;
    f.HasSelections = true;
    const int32_t field = doc.AddField(f).Ref;
    const int32_t sel = doc.AddSelectionToDocument(ast::Selection{ast::SelectionKindField, field});
    ast::SelectionSet s;
    // The same selection index is listed twice on purpose. That is what makes the set shared, as
    // two separate fields would be ordinary siblings.
    const int32_t refs[] = {sel, sel};
    s.SelectionRefs = doc.Refs.NewList(refs);
    set = doc.AddSelectionSetToDocument(s);
  }
  // The outermost set replaces the operation's own, so normalization enters the nested sets from
  // the root.
  doc.OperationDefinitions[0].SelectionSet = set;
  OperationNormalizer n;
  operationreport::Report r;
  n.NormalizeOperation(&doc, &schema, &r);
  ASSERT_EQ(r.ExternalErrors.size(), 1u) << r.Error();
  EXPECT_EQ(r.ExternalErrors[0].Message, "selections expand to more than 1048576 selections");
}

TEST(NormalizerTest, ReportErrorsStopThePipeline) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString("{ a { x } a { y } b @skip(if: true) }");
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(kSchema);
  OperationNormalizer n;
  operationreport::Report r;
  // The report already holds an error before the pipeline starts, which shows how far each stage
  // gets when it checks the report.
  r.AddInternalError(libs::pkgerrors::New("earlier"));
  n.NormalizeOperation(&doc, &schema, &r);
  // The first walker ran, the selection walker did not.
  auto [text, err] = astprinter::PrintString(&doc, nullptr);
  // b is gone, so the first walk did its work, but the two a fields are unmerged, so the pipeline
  // stopped before the selection rules.
  EXPECT_EQ(text, Canonical("{ a { x } a { y } }"));

  OperationNormalizer with_definition{WithNormalizeDefinition()};
  auto [doc2, report2] = astparser::ParseGraphqlDocumentString("{ b @skip(if: true) c: b }");
  // Reuses r with its earlier error. With definition normalization in front, the pipeline stops
  // before the first walk, so even the skipped b is still there. A fresh report would let the walk
  // run.
  with_definition.NormalizeOperation(&doc2, &schema, &r);
  auto [text2, err2] = astprinter::PrintString(&doc2, nullptr);
  EXPECT_EQ(text2, Canonical("{ b @skip(if: true) c: b }"));

  operationreport::Report none;
  OperationNormalizer plain;
  auto [doc3, report3] = astparser::ParseGraphqlDocumentString("{ b }");
  // A null definition is reported as an internal error and not dereferenced, so callers learn of
  // it through the report.
  plain.NormalizeOperation(&doc3, nullptr, &none);
  ASSERT_EQ(none.InternalErrors.size(), 1u);
  EXPECT_EQ(none.InternalErrors[0].Text(), "definition must not be nil when walking operations");
}

// Without @include or @skip the first walk is passed over when the
// selections hold nothing it would report; when they do, it runs and
// reports as before, and the pipeline stops there.
TEST(NormalizerTest, FirstWalkReportsWhatItMeets) {
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(kSchema);
  struct Case {
    std::string_view query;
    std::string_view error;
    std::string_view printed;
  } cases[] = {
      {"{ a { x } a { y } }", "", "{ a { x y } }"},
      {"{ a { x nope } a { y } }",
       "external: field: nope not defined on type: A, locations: [], path: [query,a,nope]", "{ a { x nope } a { y } }"},
      {"{ a { ... on Cat { x } } a { y } }", "external: Unknown type \"Cat\"., locations: [], path: [query,a]",
       "{ a { ... on Cat { x } } a { y } }"},
      {"query Q($v: Int @deprecated) @foo(x: 1) { c(k: 1) { x } c(k: 1) { y } }", "",
       "query Q($v: Int @deprecated) @foo(x: 1) { c(k: 1) { x y } }"},
  };
  // One normalizer serves the whole table, so a run that ended with an error must leave nothing
  // behind that changes the next.
  OperationNormalizer plain;
  for (const Case& c : cases) {
    auto [doc, report] = astparser::ParseGraphqlDocumentString(c.query);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    operationreport::Report r;
    plain.NormalizeOperation(&doc, &schema, &r);
    EXPECT_EQ(r.Error(), c.error) << c.query;
    auto [text, err] = astprinter::PrintString(&doc, nullptr);
    EXPECT_EQ(text, Canonical(c.printed)) << c.query;
  }
}

// A field that its interface declares and the implementing type lacks
// passes the first walk and fails once its fragment is merged into the
// type's set: the selection rules' own walk reports it at the walker's
// path, with the aliases on the way and the items of sets already left
// gone.
TEST(NormalizerTest, SelectionRulesReportAtTheWalkersPath) {
  // Pet claims Named but does not declare name. Parsing accepts this, so the gap is only noticed
  // when name is looked up on Pet itself.
  constexpr std::string_view kLacking = R"(
schema { query: Query }
scalar ID
scalar String
type Query { pet: Pet other: Pet }
interface Named { name: String }
type Pet implements Named { id: ID friend: Pet }
)";
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(kLacking);
  ASSERT_FALSE(schema_report.HasErrors()) << schema_report.Error();
  const struct {
    std::string_view query;
    std::string_view error;
  } cases[] = {
      {"{ pet { friend { f: friend { ... on Named { name } } } } }",
       "external: field: name not defined on type: Pet, locations: [], path: [query,pet,friend,f,name]"},
      {"{ other { id } pet { friend { id } id: id ... on Named { name } } }",
       "external: field: name not defined on type: Pet, locations: [], path: [query,pet,name]"},
      {"query Q { pet { ... on Pet { ... on Named { name } } } }",
       "external: field: name not defined on type: Pet, locations: [], path: [query,pet,name]"},
      {"{ pet { ... on Named { name } } }", "external: field: name not defined on type: Pet, locations: [], path: "
                                             "[query,pet,name]"},
  };
  OperationNormalizer plain;
  for (const auto& c : cases) {
    auto [doc, report] = astparser::ParseGraphqlDocumentString(c.query);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    operationreport::Report r;
    plain.NormalizeOperation(&doc, &schema, &r);
    EXPECT_EQ(r.Error(), c.error) << c.query;

    // Parses the query again, since the run above has already changed its own document.
    auto [walked, walked_report] = astparser::ParseGraphqlDocumentString(c.query);
    operationreport::Report w;
    OperationNormalizer().NormalizeOperationWithWalker(&walked, &schema, &w);
    EXPECT_EQ(r.Error(), w.Error()) << c.query;
    // Both runs stop partway, so this also requires that they had rewritten the same things by the
    // time the error was found.
    EXPECT_EQ(astprinter::PrintString(&doc, nullptr).first, astprinter::PrintString(&walked, nullptr).first)
        << c.query;
  }
}

TEST(NormalizerTest, UnusedVariables) {
  // A variable counts as used when it appears in an argument, inside a list or object value, in a
  // directive, or in a fragment reached from the operation, even through a second fragment.
  const std::vector<Option> opts = {WithRemoveUnusedVariables()};
  const struct {
    std::string query;
    std::string variables;
    std::string want;
    // Removal covers the JSON as well: with only $a used, {"a":1,"b":2} becomes {"a":1}. When the
    // last variable goes, an object shrinks to "{}", whereas empty text stays empty. The operation
    // then prints in its short form without the query keyword.
    std::string want_variables;
  } cases[] = {
      {"query($a: Int, $b: Int) { f(x: $a) }", R"({"a":1,"b":2})", "query($a: Int) { f(x: $a) }", R"({"a":1})"},
      {"query($a: Int) { f(x: [{y: $a}]) }", "", "query($a: Int) { f(x: [{y: $a}]) }", ""},
      {"query($a: Boolean) { b @include(if: $a) }", "", "query($a: Boolean) { b @include(if: $a) }", ""},
      {"query($a: Int, $b: Int) { b }", R"({"a":1,"b":2})", "{ b }", "{}"},
      // Uses in fragments the operation spreads count; so do spread directives.
      {"query($a: Int) { ...F } fragment F on Query { f(x: $a) }", "", "query($a: Int) { ...F } fragment F on Query { f(x: $a) }", ""},
      {"query($a: Int) { a { ...F } } fragment F on A { ...G } fragment G on A { z { x @d(v: $a) } }", "",
       "query($a: Int) { a { ...F } } fragment F on A { ...G } fragment G on A { z { x @d(v: $a) } }", ""},
      {"query($a: Boolean) { ...F @include(if: $a) } fragment F on Query { b }", "",
       "query($a: Boolean) { ...F @include(if: $a) } fragment F on Query { b }", ""},
      {"fragment F on Query { f(x: $a) } query($a: Int, $b: Int) { ...F }", "",
       "fragment F on Query { f(x: $a) } query($a: Int) { ...F }", ""},
  };
  for (const auto& c : cases) {
    auto r = testutil::NormalizeWithReport(kSchema, c.query, opts, c.variables);
    EXPECT_FALSE(r.report.HasErrors()) << r.report.Error();
    EXPECT_EQ(r.printed, Canonical(c.want)) << c.query;
    EXPECT_EQ(r.variables, c.want_variables) << c.query;
  }
}

// An extension joins the first type of its name, wherever it stands in the document, and one
// without a base type becomes a type itself. With two types A, the extension's b goes to the first
// and the second keeps just c. A schema block is filled from object types named Query and Mutation
// when none is written, so an interface called Query leaves it as "schema {}", and an explicit
// "query: Q" is kept.
TEST(DefinitionNormalizerTest, Extensions) {
  const struct {
    std::string sdl;
    std::string want;
  } cases[] = {
      {"type A { a: Int } extend type A { b: Int }", "schema {} type A { a: Int b: Int }"},
      {"extend type A { b: Int } type A { a: Int }", "schema {} type A { a: Int b: Int }"},
      {"extend type A implements I @d { b: Int }", "schema {} type A implements I @d { b: Int }"},
      {"scalar S extend scalar S", "schema {} scalar S"},
      {"type A { a: Int } type A { c: Int } extend type A { b: Int }", "schema {} type A { a: Int b: Int } type A { c: Int }"},
      {"type Query { a: Int } type Mutation { a: Int }",
       "schema { query: Query mutation: Mutation } type Query { a: Int } type Mutation { a: Int }"},
      {"interface Query { a: Int }", "schema {} interface Query { a: Int }"},
      {"schema { query: Q } type Query { a: Int }", "schema { query: Q } type Query { a: Int }"},
      {"enum E { A } extend enum E { B } input I { a: Int } extend input I { b: Int } union U = A extend union U = B",
       "schema {} enum E { A B } input I { a: Int b: Int } union U = A | B"},
      {"interface I { a: Int } extend interface I implements J { b: Int }", "schema {} interface I implements J { a: Int b: Int }"},
  };
  for (const auto& c : cases) {
    auto [doc, report] = astparser::ParseGraphqlDocumentString(c.sdl);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    DefinitionNormalizer n;
    // The parser's report is passed on, which is why it must be free of errors at this point.
    n.NormalizeDefinition(&doc, &report);
    EXPECT_FALSE(report.HasErrors()) << report.Error();
    auto [text, err] = astprinter::PrintString(&doc, nullptr);
    EXPECT_EQ(text, Canonical(c.want)) << c.sdl;
  }
}

}  // namespace
}  // namespace quorb::pkg::astnormalization
