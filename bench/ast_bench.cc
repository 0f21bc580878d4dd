// Builds and resets a document the way the request path does, counting the
// heap allocations per iteration with a counting global allocator.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "pkg/ast/document.h"

namespace {

using namespace quorb::pkg::ast;  // NOLINT

// A query text of about 1 KB.
std::string QueryText() {
  std::string q = "query Q($id: ID!, $first: Int = 10) {";
  while (q.size() < 1000) q += " user(id: $id) { id name friends(first: $first) { edges { node { id name } } } }";
  q += "}";
  return q;
}

// Builds the nodes of a 1 KB query through the builder operations: an
// operation with two variables, 12 fields with two arguments each and a
// nested selection set of 6 fields, names appended to the input.
void BuildDocument(Document& doc, const std::string& text) {
  (void)doc.Input.ResetInputString(text);
  OperationDefinition op;
  op.OperationType = OperationTypeQuery;
  op.Name = doc.Input.AppendInputString("Q");
  const int32_t root = doc.AddSelectionSet().Ref;
  op.SelectionSet = root;
  op.HasSelections = true;
  const int32_t op_ref = doc.AddOperationDefinitionToRootNodes(op).Ref;
  doc.AddVariableDefinitionToOperationDefinition(op_ref, doc.ImportVariableValue("id"), doc.AddNonNullNamedType("ID"));
  doc.AddVariableDefinitionToOperationDefinition(op_ref, doc.ImportVariableValue("first"), doc.AddNamedType("Int"));
  for (int i = 0; i < 12; ++i) {
    Field field;
    field.Name = doc.Input.AppendInputString("user");
    const int32_t field_ref = doc.AddField(field).Ref;
    doc.AddArgumentToField(field_ref, doc.ImportArgument("id", Value{ValueKindVariable, doc.ImportVariableValue("id"), {}}));
    doc.AddArgumentToField(field_ref, doc.ImportArgument("first", Value{ValueKindInteger, doc.ImportIntValue("42", false), {}}));
    const int32_t inner = doc.AddSelectionSet().Ref;
    for (int f = 0; f < 6; ++f) {
      Field leaf;
      leaf.Name = doc.Input.AppendInputString(f % 2 ? "id" : "name");
      doc.AddSelection(inner, Selection{SelectionKindField, doc.AddField(leaf).Ref});
    }
    doc.Fields[field_ref].SelectionSet = inner;
    doc.Fields[field_ref].HasSelections = true;
    doc.AddSelection(root, Selection{SelectionKindField, field_ref});
  }
}

void BM_BuildAndResetDocument(benchmark::State& state) {
  const std::string text = QueryText();
  Document doc;
  // Warm-up: grow every array, the pool and the input to their working size.
  for (int i = 0; i < 3; ++i) {
    BuildDocument(doc, text);
    doc.Reset();
  }
  const uint64_t before = quorb::bench::AllocationCount();
  uint64_t iterations = 0;
  for (auto _ : state) {
    BuildDocument(doc, text);
    benchmark::DoNotOptimize(doc.Fields.data());
    doc.Reset();
    ++iterations;
  }
  state.counters["allocs_per_iter"] = quorb::bench::AllocationsPerIteration(before, iterations);
  state.SetBytesProcessed(static_cast<int64_t>(iterations * text.size()));
}
BENCHMARK(BM_BuildAndResetDocument);

// ValueToJSON of an input object literal with `n` fields of distinct names,
// as the normalization turns inline values into variables.
void BM_ValueToJSONObject(benchmark::State& state) {
  Document doc;
  std::vector<int32_t> fields;
  for (int64_t i = 0; i < state.range(0); ++i) {
    fields.push_back(doc.ImportObjectField("field" + std::to_string(i),
                                           Value{ValueKindInteger, doc.ImportIntValue("1", false), {}}));
  }
  const Value object{ValueKindObject, doc.ImportObjectValue(fields), {}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = doc.ValueToJSON(object);
    bytes += json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ValueToJSONObject)->Arg(8)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
