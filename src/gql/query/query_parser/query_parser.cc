#include "gql/query/query_parser/query_parser.h"

#include <algorithm>
#include <atomic>

#include <string>
#include <string_view>

#include "gql/query/query_normalizer/query_normalizer.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "libs/log/log.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/operationreport/report.h"
#include "pkg/pool/object_pool.h"

namespace quorb::gql::query::query_parser {

namespace ast = pkg::ast;

namespace internal {

template <class T>
using Pool = pkg::pool::ObjectPool<T>;
template <class T>
using Lease = pkg::pool::Lease<T>;

// A normalizer built without options.
struct Normalizer {
  pkg::astnormalization::OperationNormalizer normalizer;
};

// What one parse uses and gives back when it ends: leased together, so
// that a parse takes one pool's lock twice instead of each stage's pool's.
struct Stages {
  pkg::astparser::Parser parser;
  query_sanitizer::OperationSanitizer sanitizer;
  query_normalizer::FragmentSpreadInliner inliner;
  Normalizer normalizer;
  pkg::operationreport::Report report;
};

struct Pools {
  Pool<Stages> stages;
  Pool<ast::Document> documents;
};

}  // namespace internal

void DocumentReturn::operator()(ast::Document* doc) const {
  if (doc == nullptr) return;
  std::unique_ptr<ast::Document> owned(doc);
  // An idle document holds no text it shares with a request.
  if (owned->Input.HoldsSharedText()) owned->Input.Reset();
  if (pools_) pools_->documents.Put(std::move(owned));
}

QueryParser::QueryParser() : pools_(std::make_shared<internal::Pools>()) {}
QueryParser::QueryParser(size_t max_parsed_selections) : QueryParser() {
  max_parsed_selections_ = max_parsed_selections;
}
QueryParser::~QueryParser() = default;

std::unique_ptr<QueryParser> NewQueryParser() { return std::make_unique<QueryParser>(); }

namespace {

Error Fail(std::string_view step, const pkg::operationreport::Report& report) {
  std::string text = report.Error();
  libs::log::Error(libs::log::kLimited).Str("error", text).Msgf("parseRequest:{}", step);
  return libs::pkgerrors::New(std::move(text));
}

// Removes the operations that pruning or normalizing left selecting
// nothing, where another operation of the document still selects
// something: such an operation has no text in GraphQL, so the document
// could not be printed, and it is dropped as the access filter drops an
// operation that keeps nothing. A document none of whose operations
// selects anything stays as it is: the engine refuses it as an empty
// operation.
void DropOperationsLeftEmpty(ast::Document& doc) {
  bool empty = false;
  bool selecting = false;
  for (const ast::Node& n : doc.RootNodes) {
    if (n.Kind != ast::NodeKindOperationDefinition) continue;
    (OperationSelectsSomething(doc, n.Ref) ? selecting : empty) = true;
  }
  if (!empty || !selecting) return;
  ast::RecordArray<ast::Node>& roots = doc.RootNodes;
  roots.erase(std::remove_if(roots.begin(), roots.end(),
                             [&](const ast::Node& n) {
                               return n.Kind == ast::NodeKindOperationDefinition &&
                                      !OperationSelectsSomething(doc, n.Ref);
                             }),
              roots.end());
}

}  // namespace

bool OperationSelectsSomething(const ast::Document& doc, int32_t op_ref) {
  const int32_t set = doc.OperationDefinitions[op_ref].SelectionSet;
  return set >= 0 && !doc.SelectionSets[set].SelectionRefs.empty();
}

DocumentHandle QueryParser::Copy(const ast::Document& source) const {
  DocumentHandle copy(pools_->documents.Get().release(), DocumentReturn(pools_));
  copy->CopyFrom(source);
  return copy;
}

pkg::ast::Document& RequestDocument::Edit(const QueryParser& parser) {
  if (shared_) {
    if (shared_.use_count() == 1) {
      // No other holder is left, and none can come but through this one:
      // the document (made as a document of a pool, only handed out as
      // const) is edited where it is. The fence orders the edits after the
      // reads of the holders that let go.
      std::atomic_thread_fence(std::memory_order_acquire);
      return const_cast<pkg::ast::Document&>(*shared_);
    }
    own_ = parser.Copy(*shared_);
    shared_.reset();
  }
  return *own_;
}

const SharedDocument& RequestDocument::Share() {
  // Keeps the handle's deleter (the document goes back to its pool), and
  // the handle when the shared state cannot be made.
  if (own_) shared_ = SharedDocument(std::move(own_));
  return shared_;
}

Expected<ParseResult> QueryParser::Parse(const ast::Document& schema, const gqltypes::Request& request,
                                         pkg::astparser::TokenTap* tap) const {
  bool again = false;
  Expected<ParseResult> result = parse(schema, request, true, again, tap);
  if (!again) return result;
  // The tap saw the whole text the first time: the parse had ended.
  return parse(schema, request, false, again, nullptr);
}

Expected<ParseResult> QueryParser::parse(const ast::Document& schema, const gqltypes::Request& request, bool cut,
                                         bool& again, pkg::astparser::TokenTap* tap) const {
  internal::Pools& pools = *pools_;
  DocumentHandle operation(pools.documents.Get().release(), DocumentReturn(pools_));
  operation->Reset();
  internal::Lease<internal::Stages> stages(pools.stages);
  pkg::operationreport::Report* const report = &stages->report;
  report->Reset();
  // Readers only: the stages take the schema document without const.
  ast::Document* definition = const_cast<ast::Document*>(&schema);

  pkg::astparser::Parser* const parser = &stages->parser;
  // A request's shared text is read where it lies; any other is copied.
  const std::shared_ptr<const std::string>& shared = request.Query.Shared();
  if (Error err = shared ? operation->Input.ResetInputShared(shared) : operation->Input.ResetInputString(request.Query)) {
    report->AddExternalError(pkg::operationreport::ExternalError{err.Text(), {}, {}});
    return tl::unexpected(Fail("parse", *report));
  }
  parser->maxSelections = max_parsed_selections_;
  parser->tokenTap = tap;
  parser->Parse(*operation, *report);
  parser->tokenTap = nullptr;
  if (report->HasErrors()) return tl::unexpected(Fail("parse", *report));

  query_sanitizer::OperationSanitizer* const sanitizer = &stages->sanitizer;
  // Operations that keep more leaves than the inlining takes, without a
  // spread anywhere, are refused by the inlining's measure unless the
  // sanitizer's walk fails: past them it only looks for its errors.
  sanitizer->CutPastKeptLeaves(cut ? query_normalizer::kMaxExpandedSelections : 0);
  std::optional<std::vector<gqltypes::Path>> pruned = sanitizer->Run(definition, operation.get(), report);
  if (report->HasErrors()) return tl::unexpected(Fail("sanitizer", *report));
  if (sanitizer->OverCeiling()) {
    // Where the walk vouches for the inlining's lean walk, that meets no
    // spread and the measure refuses. Else the inlining's own walk of the
    // pruned document would come first, and the text is read again in
    // full.
    if (sanitizer->SpreadsMet() == nullptr) {
      again = true;
      return tl::unexpected(Error());
    }
    report->AddExternalError(query_normalizer::ErrExpandedPastCeiling());
    return tl::unexpected(Fail("fragmentsSpreadInline", *report));
  }

  query_normalizer::FragmentSpreadInliner* const inliner = &stages->inliner;
  // The sanitizer's walk met the spreads the inlining's walk would meet,
  // and summed up the sets without spreads the inlining's measure would
  // walk.
  inliner->Inline(definition, operation.get(), report, sanitizer->SpreadsMet(), sanitizer->SetNeeds(),
                  sanitizer->SetsBelow());
  if (report->HasErrors()) return tl::unexpected(Fail("fragmentsSpreadInline", *report));

  // The inlining measured what it kept, shared sets counted at each place,
  // and refused more than kMaxExpandedSelections: the normalizer need not
  // measure it again. Nor walk it again to learn that the lean walk meets
  // nothing, when the inlining's lean walk vouches for the result; nor
  // run the set rules where the sanitizer found nothing for them, nor
  // where the sanitizer and the inlining together found nothing (or
  // nothing below).
  static_assert(query_normalizer::kMaxExpandedSelections < pkg::astnormalization::kMinExpansionLimit);
  static_assert(kMaxParsedSelections == 10 * query_normalizer::kMaxExpandedSelections);
  internal::Normalizer* const normalizer = &stages->normalizer;
  normalizer->normalizer.NormalizeMeasuredOperation(operation.get(), definition, report,
                                                    inliner->InlinedWalkHolds(), sanitizer->SetsSettled(),
                                                    inliner->SetNeeds());
  if (report->HasErrors()) return tl::unexpected(Fail("normalizer", *report));
  DropOperationsLeftEmpty(*operation);
  sanitizer->DropVariablesLeftUnused(operation.get(), inliner->KeptEverySelection());

  ParseResult result;
  result.Operation = std::move(operation);
  if (pruned) result.Pruned = std::move(*pruned);
  return result;
}

}  // namespace quorb::gql::query::query_parser
