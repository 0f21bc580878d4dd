// What deciding a large request holds while it runs, as a multiple of the
// request's size: each step may keep what it works on, but none may hold
// many times the text it was given.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gql/gqltypes/request.h"
#include "libs/base/json_text.h"
#include "sidecar/bindings/bindings.h"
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

}  // namespace
}  // namespace quorb::sidecar
