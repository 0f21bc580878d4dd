#include "sidecar/steps/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "gql/schema/schema_builder/schema_builder.h"
#include "pkg/ast/document.h"
#include "pkg/astprinter/printer.h"
#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A kept parse weighs about what it holds: not what the pooled document it
// was parsed in grew to for a larger text parsed before.
TEST(RememberedParse, WeighsWhatItHoldsAfterALargerText) {
  TestEngine e(Guarded());
  std::string large = "{";
  for (int i = 0; i < 200; ++i) large += " a" + std::to_string(i) + ": me { id email }";
  large += " }";
  const size_t large_weight = e.Query(large).rd->queryDoc->RetainedBytes();
  const std::string small = "{ me { id email } users { name friends { id } } }";
  (void)e.Query(small);  // a text's first request keeps nothing
  const uint64_t inserted = e.sidecar->Cache().CountsOf(cache::Kind::kParse).inserted;
  Outcome o = e.Query(small);
  ASSERT_EQ(e.sidecar->Cache().CountsOf(cache::Kind::kParse).inserted, inserted + 1);
  const pkg::ast::Document& kept = *o.rd->queryDoc;
  pkg::ast::Document fresh;  // a copy allocates what the document needs
  fresh.CopyFrom(kept);
  EXPECT_LT(fresh.RetainedBytes() * 10, large_weight);
  EXPECT_LE(kept.RetainedBytes(), fresh.RetainedBytes() + fresh.RetainedBytes() / 4)
      << "fresh " << fresh.RetainedBytes() << ", after the large text " << large_weight;
}

TEST(RememberedParse, ServesOnlyTheSameTextUnderTheSameSchemaRecord) {
  Settings s = Guarded();
  TestEngine e(s);
  e.sidecar->Cache().KeepFromFirstRequest();
  const std::string query = "{ me { id nickname } }";
  const std::string invalid_field = R"({"message":"invalid field","path":["me","nickname"]} INVALID_ACCESS)";
  const auto remembered = [&] { return e.sidecar->Cache().CountsOf(cache::Kind::kParse).hits; };
  const auto pruned_twice = [&](std::string_view error, uint64_t reused) {
    const uint64_t before = remembered();
    for (int i = 0; i < 2; ++i) {
      Outcome o = e.Query(query);
      EXPECT_EQ(o.request.Query, "{ me { id } }");
      EXPECT_THAT(o.Errors(), ElementsAre(error));
    }
    EXPECT_EQ(remembered() - before, reused);
  };
  pruned_twice(invalid_field, 1);

  // A schema that defines the field is a new record: parsed anew.
  std::string sdl(kSchema);
  const size_t at = sdl.find("email: String");
  ASSERT_NE(at, std::string::npos);
  sdl.insert(at, "nickname: String ");
  auto with_nickname = gql::schema::schema_builder::BuildSchemaFromSDL(sdl);
  ASSERT_TRUE(with_nickname.has_value());
  ServiceInfo info = s.Build();
  info.Schema = *with_nickname;
  e.manager->Publish(info);
  uint64_t before = remembered();
  for (int i = 0; i < 2; ++i) {
    Outcome o = e.Query(query);
    EXPECT_EQ(o.request.Query, query);
    EXPECT_THAT(o.Errors(), IsEmpty());
  }
  EXPECT_EQ(remembered() - before, 1u);

  // The same schema text built again is another record, too.
  auto rebuilt = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
  ASSERT_TRUE(rebuilt.has_value());
  info.Schema = *rebuilt;
  e.manager->Publish(info);
  pruned_twice(invalid_field, 1);

  // New settings under the same record: the document is reused, and what
  // the settings decide follows them (an access section makes the pruned
  // field an access error).
  Settings guarded = Guarded();
  guarded.config.Access.emplace();
  info = guarded.Build();
  info.Schema = *rebuilt;
  e.manager->Publish(info);
  pruned_twice(R"({"message":"invalid access","path":["me","nickname"]} INVALID_ACCESS)", 2);

  // Another text in between, and a text that fails to parse, leave
  // nothing behind that a request with them could reuse.
  before = remembered();
  EXPECT_EQ(e.Query("{ me { id } }").request.Query, "{ me { id } }");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(e.Query("{ me { ...Missing } }").Errors(),
                ElementsAre(R"({"message":"request parse error"} REQUEST_PARSE_ERROR)"));
  }
  EXPECT_EQ(e.Query("{ me { id } }").request.Query, "{ me { id } }");
  EXPECT_EQ(remembered() - before, 1u);
}

TEST(RememberedParse, ATextIsKeptFromItsSecondRequestOn) {
  // A text sent once costs what it would without a cache: nothing of its
  // request is kept. The second request of the text keeps its products,
  // and the third is served them. All three read alike.
  Settings filtered = Guarded();
  filtered.config.Access.emplace();
  filtered.roles["r0"] = Role(false, "query { me { id } }");
  filtered.Service().AnonymousRoles = {"r0"};
  TestEngine e(filtered);
  const cache::QueryCache& c = e.sidecar->Cache();
  const auto kept = [&] {
    uint64_t n = 0;
    for (size_t k = 0; k < cache::kKinds; ++k) n += c.CountsOf(static_cast<cache::Kind>(k)).inserted;
    return n;
  };
  const auto served = [&] { return c.CountsOf(cache::Kind::kText).hits + c.CountsOf(cache::Kind::kParse).hits; };
  struct Step {
    bool kept;        // anything kept, after the request
    uint64_t served;  // facts and parses served, after the request
  };
  const Step steps[] = {{false, 0}, {true, 0}, {true, 2}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    Outcome o = e.Query("{ me { id email } }");
    EXPECT_EQ(o.request.Query, "{ me { id } }");
    EXPECT_THAT(o.Errors(), ElementsAre(R"({"message":"invalid access","path":["me","email"]} INVALID_ACCESS)"));
    EXPECT_EQ(kept() > 0, steps[i].kept) << kept();
    EXPECT_EQ(served(), steps[i].served);
  }
}

TEST(RememberedParse, EachRequestEditsItsOwnCopy) {
  // Two engines on one thread share the schema record, so the second's
  // request reuses the document the first's parsed; the first's access
  // filter edited its request's copy only.
  Settings filtered = Guarded();
  filtered.config.Access.emplace();
  filtered.roles["r0"] = Role(false, "query { me { id } }");
  filtered.Service().AnonymousRoles = {"r0"};
  TestEngine a(filtered);
  TestEngine b(Guarded());
  a.sidecar->Cache().KeepFromFirstRequest();
  b.sidecar->Cache().KeepFromFirstRequest();
  const std::string query = "{ me { id email } }";
  const auto parses_reused = [&] {
    return a.sidecar->Cache().CountsOf(cache::Kind::kParse).hits + b.sidecar->Cache().CountsOf(cache::Kind::kParse).hits;
  };
  const uint64_t before = parses_reused();
  for (int i = 0; i < 2; ++i) {
    Outcome by_a = a.Query(query);
    EXPECT_EQ(by_a.request.Query, "{ me { id } }");
    EXPECT_THAT(by_a.Errors(), ElementsAre(R"({"message":"invalid access","path":["me","email"]} INVALID_ACCESS)"));
    Outcome by_b = b.Query(query);
    EXPECT_EQ(by_b.request.Query, query);
    EXPECT_THAT(by_b.Errors(), IsEmpty());
    // The filtered request's document still shows what its filter left.
    auto [printed, err] = pkg::astprinter::PrintString(by_a.rd->queryDoc.get(), nullptr, {pkg::astprinter::WithSpace});
    EXPECT_EQ(printed, "{ me { id } }");
  }
  // Each engine keeps its own: the second request of each reuses the parse.
  EXPECT_EQ(parses_reused() - before, 2u);
}

TEST(RememberedParse, RecordsShareKeptDocumentsThatNoEditReaches) {
  // Records of a repeated text share the document their engine's cache
  // keeps for it (a filtered one, the filter's output kept for the same
  // rules) rather than a copy each; a request whose filter edits its
  // document edits a copy of its own. Records held while later requests run, on one
  // engine that filters and one that does not, each still read what their
  // own request left, and so does the next request of each kind.
  Settings filtered = Guarded();
  filtered.config.Access.emplace();
  filtered.roles["r0"] = Role(false, "query { me { id } users { name } }");
  filtered.Service().AnonymousRoles = {"r0"};
  TestEngine a(filtered);
  TestEngine b(Guarded());
  a.sidecar->Cache().KeepFromFirstRequest();
  b.sidecar->Cache().KeepFromFirstRequest();
  const std::string me = "{ me { id email } }";
  const std::string users = "{ users { name email } me { id } }";
  struct Step {
    TestEngine* engine;
    const std::string* query;
    std::string_view doc;  // the record's document, printed
    char shared;           // records with the same letter hold one document, others another each
  };
  const Step steps[] = {
      {&b, &me, "{ me { id email } }", 'A'},  // parsed: kept as it is
      {&a, &me, "{ me { id } }", 'B'},        // the kept parse copied, filtered: kept as it is
      {&b, &me, "{ me { id email } }", 'A'},
      {&a, &me, "{ me { id } }", 'B'},
      {&a, &me, "{ me { id } }", 'B'},
      {&b, &users, "{ users { name email } me { id } }", 'C'},
      {&a, &users, "{ users { name } me { id } }", 'D'},
      {&a, &me, "{ me { id } }", 'B'},                         // the cache keeps both texts' documents
      {&b, &users, "{ users { name email } me { id } }", 'C'},
      {&a, &users, "{ users { name } me { id } }", 'D'},
      {&a, &users, "{ users { name } me { id } }", 'D'},
  };
  std::vector<Outcome> held;
  for (const Step& step : steps) held.push_back(step.engine->Query(*step.query));
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(held[i].rd->queryDoc);
    auto [printed, err] = pkg::astprinter::PrintString(held[i].rd->queryDoc.get(), nullptr, {pkg::astprinter::WithSpace});
    EXPECT_EQ(printed, steps[i].doc);
    EXPECT_EQ(held[i].request.Query, steps[i].doc);
    for (size_t j = 0; j < i; ++j) {
      EXPECT_EQ(held[i].rd->queryDoc.get() == held[j].rd->queryDoc.get(), steps[i].shared == steps[j].shared) << j;
    }
  }
}

}  // namespace
}  // namespace quorb::sidecar::steps
