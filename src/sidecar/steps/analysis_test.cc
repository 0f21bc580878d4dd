#include "sidecar/steps/analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "gql/query/query_analyzer/output_text.h"
#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_analyzer/response_analyzer.h"
#include "pkg/operationreport/report.h"
#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::IsEmpty;

// A kept analysis weighs what it holds for as long as it is kept: what the
// requests sharing it make of it later (the maps' key order, the response
// side's count table) is made before it is weighed.
TEST(RememberedAnalysis, HoldsNoMoreOnceSharedThanItWasWeighedFor) {
  TestEngine e(Guarded());
  e.sidecar->Cache().KeepFromFirstRequest();
  Outcome o = e.Query("{ me { id email } users { name friends { id } } }");
  ASSERT_TRUE(o.rd->analysis);
  const gql::query::query_analyzer::RequestVisitorOutput& shared = *o.rd->analysis;
  const size_t weighed = shared.RetainedBytes();
  (void)gql::query::query_analyzer::CountResponse(
      shared, R"({"data":{"me":{"id":"1","email":"a"},"users":[{"name":"b","friends":[{"id":"2"}]}]}})");
  size_t entries = 0;
  for (const auto& entry : shared.TypeCounts) entries += entry.first.size() > 0;
  for (const auto& entry : shared.PathCounts) entries += entry.first.size() > 0;
  for (const auto& entry : shared.PathTypeMap) entries += entry.first.size() > 0;
  EXPECT_GT(entries, 0u);
  EXPECT_EQ(shared.RetainedBytes(), weighed);
}

// A kept analysis weighs about what it holds: not what the storage it was
// measured in grew to for a larger text measured before on the thread.
TEST(RememberedAnalysis, WeighsWhatItHoldsAfterALargerText) {
  size_t large_weight = 0;
  {
    // A text's first request keeps nothing: its output goes back to the pool.
    TestEngine first(Guarded());
    std::string large = "{";
    for (int i = 0; i < 1000; ++i) large += " a" + std::to_string(i) + ": me { id email }";
    large += " }";
    Outcome o = first.Query(large);
    ASSERT_TRUE(o.rd->analysis);
    large_weight = o.rd->analysis->RetainedBytes();
  }
  TestEngine e(Guarded());
  e.sidecar->Cache().KeepFromFirstRequest();
  Outcome o = e.Query("{ me { id email } users { name friends { id } } }");
  ASSERT_TRUE(o.rd->analysis);
  const gql::query::query_analyzer::RequestVisitorOutput& kept = *o.rd->analysis;
  // A copy allocates what the values need; the count table it starts
  // without is the kept one's size.
  const gql::query::query_analyzer::RequestVisitorOutput copy = kept;
  const size_t fresh = copy.RetainedBytes() + kept.CountPlan.RetainedBytes();
  EXPECT_LT(fresh * 10, large_weight);
  EXPECT_LE(kept.RetainedBytes(), fresh + fresh / 4) << "fresh " << fresh << ", after the large text " << large_weight;
}

// The measures of a fresh analysis of the text's own parse, which must
// parse and measure without a problem.
gql::query::query_analyzer::RequestVisitorOutput FreshAnalysis(TestEngine& e, const ServiceInfo& info,
                                                               const std::string& operation_name,
                                                               const std::string& query) {
  gql::gqltypes::Request request{operation_name, std::nullopt, query};
  auto parsed = e.sidecar->QueryParser().Parse(*info.Schema->Def, request);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return {};
  pkg::operationreport::Report report;
  gql::query::query_analyzer::RequestVisitorOutput out = gql::query::query_analyzer::AnalyzeRequest(
      operation_name, *parsed->Operation, *info.Schema->Doc, info.Info.get(), &report);
  EXPECT_FALSE(report.HasErrors()) << report.Error();
  return out;
}

// A thread shares the measures of the document it measured last with the
// requests that repeat its text, operation name, schema record and
// settings record; each shared measure reads exactly as a fresh analysis of
// the request's own parse.
TEST(RememberedAnalysis, AgreesWithAFreshAnalysis) {
  Settings s = Guarded();
  s.config.Observe.emplace().FieldTags = config_service::List<config_service::FieldTag>(
      std::vector<config_service::FieldTag>{{"", "me", "root"}, {"User", "email", "pii"}, {"User", "id", "ident"}});
  TestEngine e(s);
  e.sidecar->Cache().KeepFromFirstRequest();
  struct Case {
    std::string operation_name;
    std::string query;
    uint64_t shared;  // of the three requests
  };
  const std::string two = "query A { me { id email } } query B { users { name friends { id } } }";
  const std::vector<Case> cases = {
      {"", "{ me { id name friends { id email } } }", 2},
      {"A", two, 2},
      {"B", two, 2},  // the same text: measured anew for another name
      {"A", two, 3},  // measured before: kept
      {"", "{ a: me { ...F } b: user(id: 1) { ...F } } fragment F on User { id friends { name } }", 2},
      {"M", "mutation M { rename(name: \"x\") { id email } }", 2},
      {"", "{ __typename }", 2},
  };
  const auto run = [&](const Case& c, const ServiceInfo& info) {
    SCOPED_TRACE(c.operation_name + " " + c.query);
    const std::string want =
        gql::query::query_analyzer::OutputText(FreshAnalysis(e, info, c.operation_name, c.query));
    const uint64_t before = e.sidecar->Cache().CountsOf(cache::Kind::kAnalysis).hits;
    for (int i = 0; i < 3; ++i) {
      Outcome o = e.Run({c.operation_name, std::nullopt, c.query});
      EXPECT_THAT(o.Errors(), IsEmpty());
      ASSERT_TRUE(o.rd->analysis);
      EXPECT_EQ(gql::query::query_analyzer::OutputText(*o.rd->analysis), want);
      EXPECT_EQ(o.qd().Depth, o.rd->analysis->Depth);
    }
    EXPECT_EQ(e.sidecar->Cache().CountsOf(cache::Kind::kAnalysis).hits - before, c.shared);
  };
  ServiceInfo info = s.Build();
  info.Schema = e.manager->ServiceInfo()->Schema;
  info.Info = e.manager->ServiceInfo()->Info;
  for (const Case& c : cases) run(c, info);
  EXPECT_EQ(gql::query::query_analyzer::OutputText(
                *e.Run({"", std::nullopt, "{ me { id email } }"}).rd->analysis),
            "name= type=query root=Query depth=2 height=3 directives=0 aliases=0 rootQ=1 rootM=0 |types User:1 "
            "|paths query:1 query.me:1 query.me.email:1 query.me.id:1 |tags ident=query.me.id pii=query.me.email "
            "root=query.me |map data=Query///query/set data.me=User/me/Query/query.me/set "
            "data.me.email=String/email/User/query.me.email/leaf data.me.id=ID/id/User/query.me.id/leaf");

  // New settings (other field tags) under the same schema record: the
  // document is reused, its measures are taken anew.
  Settings retagged = s;
  retagged.config.Observe->FieldTags = config_service::List<config_service::FieldTag>(
      std::vector<config_service::FieldTag>{{"User", "name", "name"}});
  e.Run({"", std::nullopt, cases[0].query});
  info = retagged.Build();
  e.manager->Publish(info);
  const uint64_t parses = e.sidecar->Cache().CountsOf(cache::Kind::kParse).hits;
  run(cases[0], info);
  EXPECT_EQ(e.sidecar->Cache().CountsOf(cache::Kind::kParse).hits - parses, 3u);
}

// Settings that tag a root field and a field of a type, so that the tags
// are among the measures compared.
Settings TaggedSettings() {
  Settings s = Guarded();
  s.config.Observe.emplace().FieldTags = config_service::List<config_service::FieldTag>(
      std::vector<config_service::FieldTag>{{"", "search", "find"}, {"User", "email", "pii"}});
  return s;
}

// A text of a table whose measures may be served from an earlier text's.
struct SharedCase {
  std::string operation_name;
  std::string query;
  bool shared;  // served the measures kept for an earlier text
};

// Runs the cases in order through `e`: every measure of each, its map of
// positions entry by entry included, reads as a fresh analysis of the
// request's own parse, and it is served measures kept for an earlier text
// exactly where the case says.
void ExpectServedAsFresh(TestEngine& e, const std::vector<SharedCase>& cases) {
  const ServiceInfo& info = *e.manager->ServiceInfo();
  for (const SharedCase& c : cases) {
    SCOPED_TRACE(c.operation_name + " " + c.query);
    const gql::query::query_analyzer::RequestVisitorOutput fresh = FreshAnalysis(e, info, c.operation_name, c.query);
    const uint64_t before = e.sidecar->Cache().CountsOf(cache::Kind::kAnalysis).hits;
    Outcome o = e.Run({c.operation_name, std::nullopt, c.query});
    EXPECT_THAT(o.Errors(), IsEmpty());
    ASSERT_TRUE(o.rd->analysis);
    EXPECT_EQ(gql::query::query_analyzer::OutputText(*o.rd->analysis), gql::query::query_analyzer::OutputText(fresh));
    const auto& map = o.rd->analysis->PathTypes();
    ASSERT_EQ(map.size(), fresh.PathTypeMap.size());
    for (size_t i = 0; i < map.size(); ++i) EXPECT_EQ(map.Entry(i), fresh.PathTypeMap.Entry(i)) << i;
    EXPECT_EQ(o.qd().Depth, fresh.Depth);
    EXPECT_EQ(o.qd().Height, fresh.Height);
    EXPECT_EQ(o.qd().Tags.size(), fresh.Tags.size());
    EXPECT_EQ(e.sidecar->Cache().CountsOf(cache::Kind::kAnalysis).hits - before, c.shared ? 1u : 0u);
  }
}

// Texts that differ only in the literals of field arguments share their
// measures from the second text of their shape on, each a text's first
// request; every measure reads as a fresh analysis of the request's own
// parse. Texts that differ in anything else (an alias, a field, a
// directive, a variable where a literal was, the operation) never share
// the measures kept for that shape (for aliases, see the test below).
TEST(RememberedAnalysis, TextsThatDifferInTheirLiteralsShareTheirMeasures) {
  TestEngine e(TaggedSettings());
  const std::vector<SharedCase> cases = {
      {"", R"({ search(text: "a") { id } })", false},
      {"", R"({ search(text: "b") { id } })", false},  // the shape's second text: kept
      {"", R"({ search(text: "c") { id } })", true},
      {"", R"({ search(text: "} me { id") { id } })", true},  // a literal's bytes are no structure
      {"", R"({ search(text: null) { id } })", true},
      {"", R"({ search(text: "a") { name } })", false},
      {"", R"({ search(text: "b") { name } })", false},
      {"", R"({ search(text: "c") { name } })", true},
      {"", R"({ s: search(text: "d") { id } })", false},
      {"", R"({ s: search(text: "e") { id } })", false},
      {"", R"({ t: search(text: "e") { id } })", false},
      {"", R"(query ($v: Boolean!) { search(text: "a") @include(if: $v) { id } })", false},
      {"", R"(query ($t: String) { search(text: $t) { id } })", false},
      {"", R"({ user(id: 1) { id email } })", false},
      {"", R"({ user(id: "2") { id email } })", false},
      {"", R"({ user(id: 3) { id email } })", true},
      {"", R"({ user(id: 3) { id email friends { id } } })", false},
      {"", R"({ search(text: "a") { id } legacy })", false},
      {"A", R"(query A { search(text: "1") { id } } query B { me { id } })", false},
      {"B", R"(query A { search(text: "2") { id } } query B { me { id } })", false},
      {"A", R"(query A { search(text: "3") { id } } query B { me { id } })", false},
      {"A", R"(query A { search(text: "4") { id } } query B { me { id } })", true},
      {"M", R"(mutation M { rename(name: "x") { id } })", false},
      {"M", R"(mutation M { rename(name: "y") { id } })", false},
      {"M", R"(mutation M { rename(name: "z") { id } })", true},
      {"", R"({ search(text: "c") { id } })", true},  // the first shape, still kept
  };
  ExpectServedAsFresh(e, cases);
}

TEST(RememberedAnalysis, TextsThatDifferInTheirAliasesShareAllButTheirPositions) {
  TestEngine e(TaggedSettings());
  const std::vector<SharedCase> cases = {
      {"", "{ a: me { id } b: me { email } }", false},
      {"", "{ c: me { id } d: me { email } }", false},  // the second text of the shape: kept
      {"", "{ e: me { id } f: me { email } }", true},
      {"", "{ f: me { id } e: me { email } }", true},
      {"", "{ aVeryLongAliasIndeed: me { id } f: me { email } }", true},
      {"", "{ me { id } f: me { email } }", false},           // an alias left out
      {"", "{ g: me { id } h: me { name } }", false},         // another field
      {"", "{ g: me { i: id } h: me { email } }", false},     // an alias added
      {"", "{ g: me { j: id } h: me { email } }", false},
      {"", "{ g: me { k: id } h: me { email } }", true},
      {"", R"({ s1: search(text: "a") { u: friends { id email } } })", false},
      {"", R"({ s2: search(text: "b") { v: friends { id email } } })", false},
      {"", R"({ s3: search(text: "c") { w: friends { id email } } })", true},
      {"", R"({ s3: search(text: "d") { s3: friends { s3: id email } } })", false},  // an alias added
      {"", R"({ s4: search(text: "e") { x: friends { y: id email } } })", false},
      {"", R"({ s5: search(text: "f") { x: friends { x: id email } } })", true},
      {"", "{ n: user(id: 1) { ... on User { m: name } } }", false},
      {"", "{ o: user(id: 2) { ... on User { p: name } } }", false},
      {"", "{ q: user(id: 3) { ... on User { r: name } } }", true},
      {"", "{ q: user(id: 3) { ... { r: name } } }", false},  // no type condition
      {"A", "query A { t1: me { id } } query B { t1: users { id } }", false},
      {"A", "query A { t2: me { id } } query B { t2: users { id } }", false},
      {"A", "query A { t3: me { id } } query B { t3: users { id } }", true},
      {"B", "query A { t4: me { id } } query B { t4: users { id } }", false},  // another operation
      {"M", R"(mutation M { r1: rename(name: "x") { id } })", false},
      {"M", R"(mutation M { r2: rename(name: "y") { id } })", false},
      {"M", R"(mutation M { r3: rename(name: "z") { id } })", true},
      {"", "{ z: me { id } zz: me { email } }", true},  // the first shape, still kept
  };
  ExpectServedAsFresh(e, cases);
}

// Texts of one shape whose aliases are named anew each time, at random
// (short, longer than a word, a field's name with a digit): every one
// reads as a fresh analysis, its positions entry by entry. Shapes with aliases in another operation than the one run, on
// "__typename", inside inline fragments and nested three deep; each shape
// given with aliases at two sets of places.
TEST(RememberedAnalysis, TextsOfManyAliasNamesReadAsAFreshAnalysis) {
  TestEngine e(TaggedSettings());
  const ServiceInfo& info = *e.manager->ServiceInfo();
  struct Shape {
    std::string operation_name;
    std::string query;  // "%" where an alias may stand
  };
  const Shape shapes[] = {
      {"", "{ %me { %id email %friends { %id name } } %users { id } }"},
      {"", R"({ %search(text: "x") { %id ... on User { %name %email } } })"},
      {"", "{ %user(id: 1) { %friends { %friends { %id %email } } } %me { %name } }"},
      {"", "{ %me { %__typename %id } }"},
      {"A", "query A { %me { %id } } query B { %users { %id } }"},
      {"B", "query A { %me { %id } } query B { %users { %id } }"},
      {"M", R"(mutation M { %rename(name: "z") { %id %email } })"},
  };
  const std::string names[] = {"a", "b", "zz", "aVeryLongAliasNameIndeed", "id", "name", "me", "users"};
  std::mt19937 rng(11);
  const uint64_t before = e.sidecar->Cache().CountsOf(cache::Kind::kAnalysis).hits;
  int runs = 0;
  for (const Shape& shape : shapes) {
    const size_t slots = static_cast<size_t>(std::count(shape.query.begin(), shape.query.end(), '%'));
    for (const uint32_t places : {0x55555555u, 0xffffffffu}) {
      for (int n = 0; n < 12; ++n) {
        std::string query;
        size_t slot = 0;
        for (const char c : shape.query) {
          if (c != '%') {
            query += c;
            continue;
          }
          // Each name once in a text: fields of one level may not share a key.
          if ((places >> (slot % 32)) & 1) query += names[rng() % std::size(names)] + std::to_string(slot) + ": ";
          ++slot;
        }
        ASSERT_EQ(slot, slots);
        SCOPED_TRACE(shape.operation_name + " " + query);
        const gql::query::query_analyzer::RequestVisitorOutput fresh =
            FreshAnalysis(e, info, shape.operation_name, query);
        Outcome o = e.Run({shape.operation_name, std::nullopt, query});
        ++runs;
        EXPECT_THAT(o.Errors(), IsEmpty());
        ASSERT_TRUE(o.rd->analysis);
        EXPECT_EQ(gql::query::query_analyzer::OutputText(*o.rd->analysis),
                  gql::query::query_analyzer::OutputText(fresh));
        const auto& map = o.rd->analysis->PathTypes();
        ASSERT_EQ(map.size(), fresh.PathTypeMap.size());
        for (size_t i = 0; i < map.size(); ++i) EXPECT_EQ(map.Entry(i), fresh.PathTypeMap.Entry(i)) << i;
      }
    }
  }
  // Most texts were served the measures of an earlier text of their shape.
  EXPECT_GE(e.sidecar->Cache().CountsOf(cache::Kind::kAnalysis).hits - before, static_cast<uint64_t>(runs / 2));
}

}  // namespace
}  // namespace quorb::sidecar::steps
