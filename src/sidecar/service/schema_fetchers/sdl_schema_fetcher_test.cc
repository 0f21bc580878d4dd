/*
 * These tests run the SDL fetcher against the fixture's own HTTP service and compare what Fetch
 * returns, as a value or an error text, with exact strings. A test first shapes what the subgraph
 * route answers, through SetState or Fault, and then builds a fetcher on that route and calls
 * Fetch. The service also records requests, so the first test checks the bytes sent as well as the
 * text received. The last test is a table of broken answers and bad URLs, each with the wording
 * and time expected.
 */
#include "sidecar/service/schema_fetchers/sdl_schema_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/log/log_test_hooks.h"
#include "testutil/devplane_fixture.h"

namespace quorb::sidecar::service::schema_fetchers {
namespace {

using std::chrono::milliseconds;
using ::testing::StartsWith;

using SdlSchemaFetcherTest = testutil::DevplaneTest;

TEST_F(SdlSchemaFetcherTest, TextIsWhatTheSubgraphPackagePrints) {
  // The raw string is JSON, so its \n and \" are decoded by the JSON parser and not by C++. The
  // description ends up with escaped quotes and angle brackets, characters that a JSON answer may
  // have to escape and the fetcher must restore.
  plane_->SetState("subgraph", R"({"typeDefs":"type Query { product(upc: String!): Product }\n\"A \\\"thing\\\" <sold>\"\ntype Product @key(fields: \"upc\") { upc: String! price: Int }"})");
  const std::string want = plane_->State("subgraph").Find("sdl")->AsString();
  // Guards the comparison below: an empty or unrelated `want` would prove nothing.
  ASSERT_THAT(want, ::testing::HasSubstr("type Product"));
  SdlSchemaFetcher fetcher(plane_->URL("/subgraph"), milliseconds(5000));
  EXPECT_EQ(fetcher.Type(), SchemaFetcherType::SchemaFetcherSdl);
  // The same fetcher is used twice, and two recorded requests are expected below, so a fetcher
  // that kept its first answer would fail.
  for (int i = 0; i < 2; ++i) {
    auto got = fetcher.Fetch(*libs::context::Background());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  auto requests = plane_->Requests("subgraph").AsArray();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // Compared byte for byte: member order, the null variables and the newline after the closing
    // brace all count.
    EXPECT_EQ(r.Find("body")->AsString(),
              "{\"operationName\":\"__ApolloGetServiceDefinition__\",\"variables\":null,\"query\":\"query "
              "__ApolloGetServiceDefinition__ { _service { sdl } }\"}\n");
    std::vector<std::string> names;
    for (const auto& h : r.Find("headers")->AsArray()) names.push_back(h.AsArray()[0].AsString());
    // ElementsAre fixes the order and the full set, so a header the HTTP library adds by itself,
    // such as Accept or User-Agent, fails here.
    EXPECT_THAT(names, ::testing::ElementsAre("Host", "Content-Type", "Content-Length"));
    EXPECT_EQ(r.Find("headers")->AsArray()[1].AsArray()[1].AsString(), "application/json");
  }
}

TEST_F(SdlSchemaFetcherTest, StatusIsNotLookedAtAndTheTraceLineHidesTheQuery) {
  // Declared before the logger that takes its address, so it is destroyed after it.
  libs::log::test_hooks::CaptureSink sink;
  libs::log::Config config{"trace", "json", true};
  libs::log::test_hooks::ScopedLogger scoped(config, &sink);
  plane_->Fault(R"({"route":"subgraph","kind":"status","status":500})");
  SdlSchemaFetcher fetcher(plane_->URL("/subgraph?token=secret"), milliseconds(5000));
  auto got = fetcher.Fetch(*libs::context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(*got, StartsWith("directive @key"));
  auto lines = sink.Lines();
  // Exactly one line at trace level: a second log line anywhere in Fetch breaks this.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].second, ::testing::HasSubstr("\"url\":\"" + plane_->URL("/subgraph") + "\",\"status\":\"500 Internal Server Error\""));
  EXPECT_THAT(lines[0].second, ::testing::HasSubstr("sdl request results"));
  EXPECT_THAT(lines[0].second, ::testing::Not(::testing::HasSubstr("secret")));
}

// What each fault of the subgraph gives, and how long it takes.
TEST_F(SdlSchemaFetcherTest, Failures) {
  const std::string url = plane_->URL("/subgraph");
  struct Case {
    std::string fault;  // JSON members of the fault; empty: none
    std::string url;    // empty: the subgraph
    std::string want;   // exact, or a prefix when it ends in "*"
  };
  const std::vector<Case> cases = {
      {R"("kind":"body","body":{"data":null,"errors":[{"message":"boom","locations":[{"line":1,"column":2}]}]})", "",
       "response error:[boom\n\tlocation:  :1:2\n]"},
      {R"("kind":"body","body":{"errors":[{"message":"a","path":["x",0]},{"message":"b","extensions":{"subgraph":"s"}}]})", "",
       "response error:[a\nx.0  b\n\tsubgraph:  s\n]"},
      {R"("kind":"body","body":{"data":{"_service":{"sdl":null}},"errors":[]})", "", ""},
      {R"("kind":"body","body":{"data":{"_SERVICE":{"SDL":"type Query { a: Int }"}}})", "", "type Query { a: Int }"},
      {R"("kind":"body","body":{"data":{"_service":{"sdl":5}}})", "", "decode response: json: cannot unmarshal member \"sdl\" into a string"},
      {R"("kind":"body","body":{"errors":[{"message":"m","locations":[{"line":1.5}]}]})", "", "decode response: json: cannot unmarshal member \"line\" into an integer"},
      {R"("kind":"garbage","variant":"html")", "", "decode response: json: invalid character '<' looking for beginning of value*"},
      {R"("kind":"garbage","variant":"deep")", "", "decode response: json: *"},
      {R"("kind":"redirect")", "", "decode response: json: *"},
      {R"("kind":"drop")", "", "execute request: Post \"" + url + "\": Empty reply from server"},
      {R"("kind":"short")", "", "read bytes: Post \"" + url + "\": transfer closed with 10 bytes remaining to read"},
      {R"("kind":"hang")", "", "execute request: Post \"" + url + "\": Operation timed out after *"},
      {"", "ftp://127.0.0.1/subgraph?sig=x", "execute request: Post \"ftp://127.0.0.1/subgraph\": unsupported protocol scheme \"ftp\""},
      {"", "http://127.0.0.1:" + std::to_string(plane_->ClosedPort()) + "/\r\n",
       "new request: parse \"http://127.0.0.1:" + std::to_string(plane_->ClosedPort()) + "/\\r\\n\": invalid control character in URL"},
      {"", "http://127.0.0.1:" + std::to_string(plane_->ClosedPort()) + "/",
       "execute request: Post \"http://127.0.0.1:" + std::to_string(plane_->ClosedPort()) + "/\": Failed to connect to *"},
  };
  for (const Case& c : cases) {
    // Each row fills either the fault or the URL, so the two joined name the row.
    SCOPED_TRACE(c.fault + c.url);
    if (!c.fault.empty()) plane_->Fault(R"({"route":"subgraph",)" + c.fault + "}");
    const bool hang = c.fault.find("hang") != std::string::npos;
    SdlSchemaFetcher fetcher(c.url.empty() ? url : c.url, hang ? milliseconds(300) : milliseconds(5000));
    const auto start = libs::context::Clock::now();
    auto got = fetcher.Fetch(*libs::context::Background());
    const auto took = libs::context::Clock::now() - start;
    // A hang must last nearly the whole 300 ms time-out, with 50 ms of slack. The upper bound lies
    // below the 5000 ms given to the other rows, so none of them may pass by merely timing out.
    EXPECT_GE(took, hang ? milliseconds(250) : milliseconds(0));
    EXPECT_LT(took, milliseconds(3000));
    const std::string text = got ? *got : got.error().Text();
    if (c.want.ends_with("*")) {
      EXPECT_THAT(text, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  EXPECT_TRUE(plane_->AdminJson("GET", "/_admin/state").Find("thiefHits")->AsArray().empty());
}

}  // namespace
}  // namespace quorb::sidecar::service::schema_fetchers
