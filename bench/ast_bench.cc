// Builds and resets a document the way the request path does, counting the
// heap allocations per iteration with a counting global allocator.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "pkg/ast/document.h"

// The replaced operators pair malloc with free; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorb::pkg::ast;  // NOLINT

// A query text of about 1 KB.
std::string QueryText() {
  std::string q = "query Q($id: ID!, $first: Int = 10) {";
  while (q.size() < 1000) q += " user(id: $id) { id name friends(first: $first) { edges { node { id name } } } }";
  q += "}";
  return q;
}

// Builds the nodes of a 1 KB query: for each of 12 selections a field with
// two arguments holding values, a nested selection set, names appended to the
// input, plus the operation's variable types.
void BuildDocument(Document& doc, const std::string& text) {
  (void)doc.Input.ResetInputString(text);
  RefList root_selections = doc.NewEmptyRefs();
  for (int i = 0; i < 12; ++i) {
    Field field;
    field.Name = doc.Input.AppendInputString("user");
    field.Arguments.Refs = doc.NewEmptyRefs();
    field.HasArguments = true;
    for (int a = 0; a < 2; ++a) {
      Argument arg;
      arg.Name = doc.Input.AppendInputString(a == 0 ? "id" : "first");
      arg.Value = Value{ValueKindInteger, doc.ImportIntValue("42", false), {}};
      doc.Arguments.push_back(arg);
      doc.Refs.Append(field.Arguments.Refs, static_cast<int32_t>(doc.Arguments.size() - 1));
    }
    SelectionSet inner;
    inner.SelectionRefs = doc.NewEmptyRefs();
    for (int f = 0; f < 6; ++f) {
      Field leaf;
      leaf.Name = doc.Input.AppendInputString(f % 2 ? "id" : "name");
      doc.Fields.push_back(leaf);
      doc.Selections.push_back(Selection{SelectionKindField, static_cast<int32_t>(doc.Fields.size() - 1)});
      doc.Refs.Append(inner.SelectionRefs, static_cast<int32_t>(doc.Selections.size() - 1));
    }
    doc.SelectionSets.push_back(inner);
    field.SelectionSet = static_cast<int32_t>(doc.SelectionSets.size() - 1);
    field.HasSelections = true;
    doc.Fields.push_back(field);
    doc.Selections.push_back(Selection{SelectionKindField, static_cast<int32_t>(doc.Fields.size() - 1)});
    doc.Refs.Append(root_selections, static_cast<int32_t>(doc.Selections.size() - 1));
  }
  const int32_t list = doc.ImportListValue(std::vector<int32_t>{});
  (void)doc.AddValue(Value{ValueKindList, list, {}});
  (void)doc.AddNonNullNamedType("ID");
  (void)doc.AddNamedType("Int");
  SelectionSet root;
  root.SelectionRefs = root_selections;
  doc.SelectionSets.push_back(root);
}

void BM_BuildAndResetDocument(benchmark::State& state) {
  const std::string text = QueryText();
  Document doc;
  // Warm-up: grow every array, the pool and the input to their working size.
  for (int i = 0; i < 3; ++i) {
    BuildDocument(doc, text);
    doc.Reset();
  }
  const uint64_t before = g_allocations.load();
  uint64_t iterations = 0;
  for (auto _ : state) {
    BuildDocument(doc, text);
    benchmark::DoNotOptimize(doc.Fields.data());
    doc.Reset();
    ++iterations;
  }
  state.counters["allocs_per_iter"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(iterations ? iterations : 1);
  state.SetBytesProcessed(static_cast<int64_t>(iterations * text.size()));
}
BENCHMARK(BM_BuildAndResetDocument);

}  // namespace

BENCHMARK_MAIN();
