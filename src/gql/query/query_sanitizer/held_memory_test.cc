// What the sanitizer holds while it reads a large document: every global
// allocation of this test program counts its usable size, and the test
// reads the most in use during one run.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/query/query_parser/test_schema.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "pkg/astparser/parser.h"

namespace {
std::atomic<int64_t> g_heap_bytes{0};
std::atomic<int64_t> g_heap_peak{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_heap_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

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
  const int64_t before = g_heap_bytes.load();
  g_heap_peak.store(before);
  auto pruned = sanitizer.Run(schema, &doc, &report);
  const int64_t held = g_heap_peak.load() - before;
  ASSERT_TRUE(pruned.has_value());
  // Two lists of ~131,000 items each: one 16-byte value an item would be
  // ~4 MB.
  EXPECT_LT(held, int64_t{256} << 10) << "bytes held during the run: " << held;

  // Both variables stay defined: each has a use.
  sanitizer.DropVariablesLeftUnused(&doc, true);
  EXPECT_EQ(doc.VariableDefinitions.size(), 2u);
}

}  // namespace
}  // namespace quorb::gql::query::query_sanitizer
