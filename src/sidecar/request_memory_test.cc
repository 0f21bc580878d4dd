// What deciding a large request holds while it runs, as a multiple of the
// request's size: each step may keep what it works on, but none may hold
// many times the text it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gql/gqltypes/request.h"
#include "libs/base/json_text.h"
#include "sidecar/bindings/bindings.h"
#include "sidecar/engine_test_fixture.h"
#include "sidecar/output.h"
#include "testutil/heap_bytes/heap_bytes.h"

namespace quorb::sidecar {
namespace {

std::string Repeat(std::string_view head, std::string_view unit, std::string_view tail, size_t bytes) {
  std::string s(head);
  while (s.size() + tail.size() < bytes) s += unit;
  return s + std::string(tail);
}

std::string Body(std::string_view query) {
  std::string body = R"({"query":)";
  libs::base::AppendJsonString(body, query);
  return body + "}";
}

// Bodies of half a megabyte, below the size up to which the JSON reader
// indexes a text whole before it reports anything (about fifteen bytes of
// indexes a byte of text, whatever the text holds). Each is read on a
// thread of its own, whose reading buffers start empty.
TEST(RequestMemoryTest, DecodingABodyHoldsLittleMoreThanItsStrings) {
  constexpr size_t kBytes = size_t{512} << 10;
  struct Case {
    const char* name;
    std::string body;
    int64_t held_per_byte;
  };
  const std::vector<Case> cases = {
      {"one long query", Body(Repeat("{ ", "a1: viewer { id } ", "}", kBytes)), 3},
      {"escapes in the query", Repeat(R"({"query":"{ viewer { id )", "\\u0020\\n", R"(} }"})", kBytes), 3},
      {"many variables",
       Repeat(R"({"query":"query Q($v0: Int) { viewer { id } }","variables":{"v0":1)", R"(,"v":1)", "}}", kBytes), 3},
  };
  for (const Case& c : cases) {
    int64_t peak = 0;
    bool decoded = false;
    std::thread([&] {
      gql::gqltypes::Request request;
      const int64_t before = testutil::StartHeapPeak();
      decoded = bindings::DecodeRequestInto(c.body, request).has_value();
      peak = testutil::HeapPeak() - before;
    }).join();
    EXPECT_TRUE(decoded) << c.name;
    const auto size = static_cast<int64_t>(c.body.size());
    EXPECT_LE(peak, c.held_per_byte * size) << c.name << ": " << double(peak) / double(size) << " bytes a byte";
  }
}

// A long query that the body holds with escapes is decided in no more
// memory than the same query held without them (its blanks line feeds,
// which a body escapes): the document reads the text with its escapes
// undone where the request holds it, instead of a copy of its own. Each is
// decided as the boundary decides it, as the first request of an engine
// (whose pools hold no document yet) on a thread whose own storage earlier
// requests grew, and forwarded with the record a copied text gives.
TEST(RequestMemoryTest, EscapesInALongQueryCostNoCopyOfIt) {
  for (const bool print : {false, true}) {
    // An unknown argument is pruned, so the query sent on is the print.
    const std::string unit = print ? "a1: user(id: 1, x: 2) { id } " : "a1: user(id: 1) { id } ";
    const std::string plain = Repeat("{ ", unit, "}", size_t{256} << 10);
    std::string lines = plain;
    std::replace(lines.begin(), lines.end(), ' ', '\n');
    const auto size = static_cast<int64_t>(plain.size());
    struct Decided {
      int64_t peak = 0;
      std::string query_input;
      std::string status;
    };
    const auto decide = [&](testing::TestEngine& e, const std::string& query) {
      const std::string body = Body(query);
      Decided d;
      StringOutput out1;
      StringOutput out2;
      const int64_t before = testutil::StartHeapPeak();
      Expected<std::shared_ptr<RequestData>> rd = Sidecar::Decide(e.sidecar.get(), "{}", body, out1, out2);
      d.peak = testutil::HeapPeak() - before;
      EXPECT_TRUE(rd.has_value() && *rd != nullptr) << print;
      if (!rd.has_value() || *rd == nullptr) return d;
      EXPECT_FALSE(out1.Written()) << print;
      d.query_input = (*rd)->QueryData.QueryInput;
      d.status = (*rd)->QueryData.Status;
      return d;
    };
    testing::TestEngine warm(testing::Guarded());
    for (int round = 0; round < 2; ++round) {
      decide(warm, plain);
      decide(warm, lines);
    }
    testing::TestEngine first(testing::Guarded());
    const Decided without = decide(first, plain);
    testing::TestEngine second(testing::Guarded());
    const Decided with = decide(second, lines);
    EXPECT_LE(with.peak, without.peak + size / 4)
        << print << ": " << double(with.peak) / double(size) << " against " << double(without.peak) / double(size)
        << " bytes a byte";
    // What a request holding a copy of the text comes to.
    gql::gqltypes::Request copied;
    ASSERT_TRUE(bindings::DecodeRequestInto(Body(lines), copied).has_value());
    const testing::Outcome want = warm.Run(std::move(copied));
    EXPECT_FALSE(want.answered) << print;
    EXPECT_EQ(with.query_input, want.qd().QueryInput) << print;
    EXPECT_EQ(with.status, want.qd().Status) << print;
  }
}

}  // namespace
}  // namespace quorb::sidecar
