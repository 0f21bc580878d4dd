// What the sanitizer holds while it reads a large document: the most heap
// in use during one run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "gql/query/query_normalizer/query_normalizer.h"
#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_parser/test_schema.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "pkg/astparser/parser.h"
#include "testutil/heap_bytes/heap_bytes.h"

namespace quorb::gql::query::query_sanitizer {
namespace {

namespace ast = pkg::ast;

TEST(OperationSanitizer, LongListValuesAreReadWithoutHoldingTheirItems) {
  // Arguments whose values are long lists of scalars, with variables
  // inside nested lists and objects: the variables are found, and the
  // sanitizer holds memory for the open containers only, not per item.
  std::string items;
  while (items.size() < (size_t{256} << 10)) items += "1,";
  const std::string text = "query Q($a: Int, $b: Int) { user(id: [" + items + "[$a], {x: [" + items +
                           "$b]}]) { id } }";
  ast::Document* schema = query_parser::fixture::BuiltSchema(query_parser::fixture::kSchema).Def.get();
  ast::Document doc;
  pkg::operationreport::Report report;
  ASSERT_FALSE(doc.Input.ResetInputString(text));
  pkg::astparser::Parser().Parse(doc, report);
  ASSERT_FALSE(report.HasErrors()) << report.Error();

  OperationSanitizer sanitizer;
  const int64_t before = testutil::StartHeapPeak();
    auto pruned = sanitizer.Run(schema, &doc, &report);
  const int64_t held = testutil::HeapPeak() - before;
  ASSERT_TRUE(pruned.has_value());
  // Two lists of ~131,000 items each: one 16-byte value an item would be
  // ~4 MB.
  EXPECT_LT(held, int64_t{256} << 10) << "bytes held during the run: " << held;

  // Both variables stay defined: each has a use.
  sanitizer.DropVariablesLeftUnused(&doc, true);
  EXPECT_EQ(doc.VariableDefinitions.size(), 2u);
}

TEST(OperationSanitizer, FieldRecordsOfADocumentPastTheCeilingFollowTheFieldsMet) {
  // Documents of more fields than the ceiling of kept leaves. The walk
  // records what it found for the fields it meets: one that goes past the
  // ceiling after a small part (the request is refused) holds records for
  // that part only, not a 24-byte slot for every field of the document;
  // one that stays under it records every field it keeps.
  constexpr size_t kCeiling = 1000;
  const auto aliases = [](int times) {
    std::string text = "{ ";
    for (int i = 0; i < times; ++i) text += "a" + std::to_string(i) + ": me { id } ";
    return text + "}";
  };
  const struct {
    const char* name;
    std::string text;
    bool over;
  } cases[] = {
      {"past the ceiling after a fiftieth", aliases(50000), true},
      {"under the ceiling of leaves, over it in fields", aliases(600), false},
  };
  ast::Document* schema = query_parser::fixture::BuiltSchema(query_parser::fixture::kSchema).Def.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document doc;
    pkg::operationreport::Report report;
    ASSERT_FALSE(doc.Input.ResetInputString(c.text));
    pkg::astparser::Parser().Parse(doc, report);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    ASSERT_GT(doc.Fields.size(), kCeiling);
    OperationSanitizer sanitizer;
    sanitizer.CutPastKeptLeaves(kCeiling);
    ASSERT_TRUE(sanitizer.Run(schema, &doc, &report).has_value());
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    EXPECT_EQ(sanitizer.OverCeiling(), c.over);
    if (c.over) {
      // About two fields a kept leaf were met.
      EXPECT_LT(doc.ResolvedFields.size(), 4 * kCeiling);
    } else {
      ASSERT_EQ(doc.ResolvedFields.size(), doc.Fields.size());
      for (size_t i = 0; i < doc.Fields.size(); ++i) {
        EXPECT_GE(doc.ResolvedFields[i].FieldDefinition, 0) << "field " << i;
      }
    }
  }
}

// What a thread keeps of a print-and-plan walk once the call is done: the
// buffers of a walk over a text of many megabytes go (the steps after the
// parse work on the same text and would find them still held), those of a
// smaller one stay for the thread's next walk. Each case runs on a thread of
// its own, whose walk starts empty; `kept` is the heap in use after the call
// beyond what it hands back.
TEST(PrintWithPlan, BuffersOfAWalkOverMegabytesAreNotKept) {
  ast::Document* schema = query_parser::fixture::BuiltSchema(query_parser::fixture::kSchema).Def.get();
  const struct {
    const char* name;
    size_t string_bytes;
    bool walk_kept;
  } cases[] = {
      {"a print of 64 KiB", size_t{64} << 10, true},
      {"a print of 6 MiB", size_t{6} << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document doc;
    pkg::operationreport::Report report;
    ASSERT_FALSE(doc.Input.ResetInputString("{ user(id: \"" + std::string(c.string_bytes, 'x') + "\") { id } }"));
    pkg::astparser::Parser().Parse(doc, report);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    std::optional<PrintedWithPlan> planned;
    int64_t kept = 0;
    std::thread([&] {
      const int64_t before = testutil::HeapBytes();
      planned = PrintWithPlan(doc, *schema);
      kept = testutil::HeapBytes() - before;
      if (planned) kept -= static_cast<int64_t>(planned->printed.capacity() + planned->plan.RetainedBytes());
    }).join();
    ASSERT_TRUE(planned);
    ASSERT_GT(planned->printed.size(), c.string_bytes);
    if (c.walk_kept) {
      EXPECT_GT(kept, static_cast<int64_t>(c.string_bytes)) << "the walk's print buffer is kept";
    } else {
      EXPECT_LT(kept, int64_t{256} << 10) << "bytes kept after the call: " << kept;
    }
  }
}

// `head`, then `unit` followed by its number, `times` times, then `tail`.
std::string Repeat(std::string_view head, std::string_view unit, std::string_view tail, int times) {
  std::string text(head);
  for (int i = 0; i < times; ++i) text += std::string(unit) + std::to_string(i) + " ";
  return text + std::string(tail);
}

// Parses and sanitizes `text` as the engine does, checks that it holds more
// than `selections` selections, then inlines it: `held` is the most heap in
// use during the inlining, `error` what it reported ("" for nothing).
void InlineMeasured(const std::string& text, size_t selections, int64_t& held, std::string& error) {
  ast::Document* schema = query_parser::fixture::BuiltSchema(query_parser::fixture::kSchema).Def.get();
  ast::Document doc;
  pkg::operationreport::Report report;
  ASSERT_FALSE(doc.Input.ResetInputString(text));
  pkg::astparser::Parser().Parse(doc, report);
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  OperationSanitizer sanitizer;
  ASSERT_TRUE(sanitizer.Run(schema, &doc, &report).has_value()) << report.Error();
  ASSERT_GT(doc.Selections.size(), selections);
  query_normalizer::FragmentSpreadInliner inliner;
  const int64_t before = testutil::StartHeapPeak();
  inliner.Inline(schema, &doc, &report, sanitizer.SpreadsMet(), sanitizer.SetNeeds());
  held = testutil::HeapPeak() - before;
  error = report.HasErrors() ? report.Error() : "";
}

TEST(FragmentSpreadInliner, DocumentsWithoutSpreadsAreInlinedWithoutPerSelectionState) {
  // Large documents without a spread, as the sanitizer hands them on: the
  // inlining has nothing to record, so it holds nothing per selection (a
  // record for every selection would be ~24 bytes each, ~1 MB here).
  constexpr int kTimes = 20000;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"aliases of one field", Repeat("{ ", "me { id } a", "me { id } }", kTimes)},
      {"fields of one set", Repeat("{ me { ", "id a", ": id } }", kTimes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t held = 0;
    std::string error;
    ASSERT_NO_FATAL_FAILURE(InlineMeasured(c.text, kTimes, held, error));
    EXPECT_EQ(error, "");
    EXPECT_LT(held, int64_t{64} << 10) << "bytes held during the inlining: " << held;
  }
}

TEST(FragmentSpreadInliner, DocumentsWithoutSpreadsOverTheCeilingAreMeasuredWithoutPerSetState) {
  // Documents without a spread but with more selections than the inlining
  // keeps: what the operations reach is measured, and refused past the
  // ceiling, holding nothing per set or selection (the per-set arrays of a
  // measure with spreads would be ~30 bytes a set and 4 a selection, over
  // 2.5 MB for the first case).
  const std::string refused = "external: fragment spreads expand to more than 100000 selections, locations: [], path: []";
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: none
  } cases[] = {
      {"aliases of one field", Repeat("{ ", "me { id } a", "me { id } }", 60000), refused},
      {"fields of one set", Repeat("{ me { ", "id a", ": id } }", 110000), refused},
      {"two operations, each under the ceiling",
       Repeat("query A { me { ", "id a", ": id } } ", 50001) + Repeat("query B { me { ", "id b", ": id } }", 50001),
       refused},
      {"a fragment that no operation reaches",
       Repeat("{ me { ", "id a", ": id } } ", 60000) + Repeat("fragment F on User { ", "id f", ": id }", 60000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t held = 0;
    std::string error;
    ASSERT_NO_FATAL_FAILURE(InlineMeasured(c.text, query_normalizer::kMaxExpandedSelections, held, error));
    EXPECT_EQ(error, c.error);
    EXPECT_LT(held, int64_t{64} << 10) << "bytes held during the inlining: " << held;
  }
}

TEST(StoredText, LongHeadsAreCopiedFromThePrintOnce) {
  // Operations whose heads (definitions without defaults, directives) are
  // most of the text: the stored text takes those stretches straight from
  // the print, so that making it holds the text and little more, not a
  // second copy of the heads beside it; and the thread keeps no head of
  // that size for its next call. The text is the long way's.
  std::string directives;
  std::string definitions;
  for (int i = 0; directives.size() < (size_t{128} << 10); ++i) directives += "@d" + std::to_string(i % 1000) + " ";
  for (int i = 0; definitions.size() < (size_t{128} << 10); ++i) definitions += "$v" + std::to_string(i) + ": Int ";
  const struct {
    const char* name;
    std::string query;
  } cases[] = {
      {"directives", "query Q " + directives + "{ me { id } }"},
      {"definitions", "query Q(" + definitions + ") { me { id } }"},
      {"definitions, then directives", "query Q(" + definitions + ") " + directives + "{ me { friends(first: $v0) { id } } }"},
      {"two operations", "query A " + directives + "{ me { id } } query B(" + definitions + ") @x { name }"},
      {"a literal lifted beside them", "query Q(" + definitions + ") " + directives + "{ user(id: 7) { id } }"},
  };
  ast::Document* schema = query_parser::fixture::BuiltSchema(query_parser::fixture::kSchema).Def.get();
  query_parser::QueryParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gqltypes::Request request;
    request.Query = c.query;
    auto parsed = parser.Parse(*schema, request);
    ASSERT_TRUE(parsed && parsed->Operation);
    auto planned = PrintWithPlan(*parsed->Operation, *schema);
    ASSERT_TRUE(planned);
    const auto long_way = ParseAndExtractVariables(planned->printed, std::nullopt, *schema, Variables::kChecked);
    ASSERT_TRUE(long_way.Extracted);
    std::string text;
    bool made = false;
    int64_t held = 0;
    int64_t kept = 0;
    // On a thread of its own, whose buffers start empty.
    std::thread([&] {
      const int64_t before = testutil::StartHeapPeak();
      made = ExtractedTextOfPlanInto(planned->plan, *parsed->Operation, planned->printed, std::nullopt, *schema, text);
      held = testutil::HeapPeak() - before;
      kept = testutil::HeapBytes() - before - static_cast<int64_t>(text.capacity());
    }).join();
    ASSERT_TRUE(made);
    EXPECT_EQ(text, long_way.Text);
    const auto size = static_cast<int64_t>(text.size());
    EXPECT_LE(held, size + size / 8 + (int64_t{32} << 10)) << double(held) / double(size) << " bytes a byte";
    EXPECT_LE(kept, int64_t{96} << 10) << "bytes the thread kept";
  }
}

TEST(PrintWithPlan, HoldsThePrintAndTheRoomItReservedOnly) {
  // Documents whose print is about as long as their text: the walk reserves
  // room for the text and a quarter more at once and holds that, the print
  // it hands back and its plan, not room doubled past it. Sizes where a quarter
  // more than the text passes a power of two, so that the next doubling is
  // over twice the text.
  ast::Document* schema = query_parser::fixture::BuiltSchema(query_parser::fixture::kSchema).Def.get();
  query_parser::QueryParser parser;
  for (const int times : {7000, 14000}) {
    SCOPED_TRACE(times);
    std::string query = "{ ";
    for (int i = 0; i < times; ++i) query += "a" + std::to_string(i) + ": me { id } ";
    query += "}";
    gqltypes::Request request;
    request.Query = query;
    auto parsed = parser.Parse(*schema, request);
    ASSERT_TRUE(parsed && parsed->Operation);
    std::optional<PrintedWithPlan> planned;
    int64_t held = 0;
    // On a thread of its own, whose buffers start empty.
    std::thread([&] {
      const int64_t before = testutil::StartHeapPeak();
      planned = PrintWithPlan(*parsed->Operation, *schema);
      held = testutil::HeapPeak() - before;
    }).join();
    ASSERT_TRUE(planned);
    const auto size = static_cast<int64_t>(query.size());
    ASSERT_GT(static_cast<int64_t>(planned->printed.size()), size * 3 / 4);
    // The plan is held twice while it is placed: in the walk's lists and
    // in its own storage.
    const auto plan = static_cast<int64_t>(planned->plan.RetainedBytes());
    const auto printed = static_cast<int64_t>(planned->printed.capacity());
    EXPECT_LE(held, size + size / 4 + printed + 2 * plan + (int64_t{48} << 10))
        << double(held) / double(size) << " bytes a byte; the plan " << plan;
  }
}

}  // namespace
}  // namespace quorb::gql::query::query_sanitizer
