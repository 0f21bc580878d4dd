#include "gql/query/query_parser/query_parser.h"

#include <mutex>
#include <string>
#include <string_view>

#include "gql/query/query_normalizer/query_normalizer.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "libs/log/log.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/operationreport/report.h"

namespace quorb::gql::query::query_parser {

namespace ast = pkg::ast;

namespace internal {

// A pool of idle objects of one kind; keeps at most kMaxIdle of them.
template <class T>
class Pool {
 public:
  static constexpr size_t kMaxIdle = 64;

  std::unique_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> out = std::move(idle_.back());
        idle_.pop_back();
        return out;
      }
    }
    return std::make_unique<T>();
  }
  void Put(std::unique_ptr<T> obj) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(obj));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// A normalizer built without options.
struct Normalizer {
  pkg::astnormalization::OperationNormalizer normalizer;
};

struct Pools {
  Pool<pkg::astparser::Parser> parsers;
  Pool<query_sanitizer::OperationSanitizer> sanitizers;
  Pool<query_normalizer::FragmentSpreadInliner> inliners;
  Pool<Normalizer> normalizers;
  Pool<pkg::operationreport::Report> reports;
  Pool<ast::Document> documents;
};

// Takes an object from a pool and gives it back when it goes out of scope.
template <class T>
class Lease {
 public:
  explicit Lease(Pool<T>& pool) : pool_(pool), obj_(pool.Get()) {}
  ~Lease() { pool_.Put(std::move(obj_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  T* operator->() const { return obj_.get(); }
  T& operator*() const { return *obj_; }

 private:
  Pool<T>& pool_;
  std::unique_ptr<T> obj_;
};

}  // namespace internal

void DocumentReturn::operator()(ast::Document* doc) const {
  if (doc == nullptr) return;
  std::unique_ptr<ast::Document> owned(doc);
  if (pools_) pools_->documents.Put(std::move(owned));
}

QueryParser::QueryParser() : pools_(std::make_shared<internal::Pools>()) {}
QueryParser::~QueryParser() = default;

std::unique_ptr<QueryParser> NewQueryParser() { return std::make_unique<QueryParser>(); }

namespace {

Error Fail(std::string_view step, const pkg::operationreport::Report& report) {
  std::string text = report.Error();
  libs::log::Error().Str("error", text).Msgf("parseRequest:{}", step);
  return libs::pkgerrors::New(std::move(text));
}

}  // namespace

Expected<ParseResult> QueryParser::Parse(const ast::Document& schema, const gqltypes::Request& request) const {
  internal::Pools& pools = *pools_;
  DocumentHandle operation(pools.documents.Get().release(), DocumentReturn(pools_));
  operation->Reset();
  internal::Lease<pkg::operationreport::Report> report(pools.reports);
  report->Reset();
  // Readers only: the stages take the schema document without const.
  ast::Document* definition = const_cast<ast::Document*>(&schema);

  internal::Lease<pkg::astparser::Parser> parser(pools.parsers);
  if (Error err = operation->Input.ResetInputString(request.Query)) {
    report->AddExternalError(pkg::operationreport::ExternalError{err.Text(), {}, {}});
    return tl::unexpected(Fail("parse", *report));
  }
  parser->Parse(*operation, *report);
  if (report->HasErrors()) return tl::unexpected(Fail("parse", *report));

  internal::Lease<query_sanitizer::OperationSanitizer> sanitizer(pools.sanitizers);
  std::optional<std::vector<gqltypes::Path>> pruned = sanitizer->Run(definition, operation.get(), &*report);
  if (report->HasErrors()) return tl::unexpected(Fail("sanitizer", *report));

  internal::Lease<query_normalizer::FragmentSpreadInliner> inliner(pools.inliners);
  inliner->Inline(definition, operation.get(), &*report);
  if (report->HasErrors()) return tl::unexpected(Fail("fragmentsSpreadInline", *report));

  internal::Lease<internal::Normalizer> normalizer(pools.normalizers);
  normalizer->normalizer.NormalizeOperation(operation.get(), definition, &*report);
  if (report->HasErrors()) return tl::unexpected(Fail("normalizer", *report));
  sanitizer->DropVariablesLeftUnused(operation.get());

  ParseResult result;
  result.Operation = std::move(operation);
  if (pruned) result.Pruned = std::move(*pruned);
  return result;
}

}  // namespace quorb::gql::query::query_parser
