// libFuzzer target for reading introspection answers and reducing them by
// access rules: any body either fails to read or yields data that every
// rule set reduces without a fault; the reduction leaves the data as read.
// Seeds: fuzz/corpus/introspect_access; replayed as a CTest test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "gql/access/access_parser/access_parser.h"
#include "gql/access/introspect_access/introspect_access.h"
#include "gql/access/utils/utils.h"

namespace {

using namespace quorb::gql::access;  // NOLINT

const char* const kRules[] = {
    "query { * }",
    "query { *(depth: 0) } mutation { *(depth: 1) }",
    "query { a { b c: T } d(x: I) { * } } type T { e f: T } input I { g { h } }",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto resp = utils::ParseIntrospectionResponse(body);
  if (!resp) return 0;
  const std::string before = quorb::pkg::introspection::MarshalData(resp->Data);
  for (const char* text : kRules) {
    std::vector<access_ast::Source> src = {access_ast::Source{"", text}};
    auto rules = access_parser::Parse(src, [](std::string_view) { return true; });
    if (!rules) std::abort();
    auto reduced = introspect_access::FilterSchemaAccessDoc(&resp->Data, rules->get());
    if (reduced && *reduced) (void)quorb::pkg::introspection::MarshalData(**reduced);
  }
  if (quorb::pkg::introspection::MarshalData(resp->Data) != before) std::abort();
  return 0;
}
