// The request side's reading of a query text.
//
// `QueryParser::Parse` turns the query text of one request into an operation
// document the rest of the request path can trust, in four steps over one
// document and one report: parse the text; prune the fields the schema does
// not define (query_sanitizer); inline named fragment spreads
// (query_normalizer); normalize (astnormalization, without options). The
// first step that leaves an error in the report ends the call: it is logged
// at error level as "parseRequest:<step>" ("parse", "sanitizer",
// "fragmentsSpreadInline", "normalizer") with the report's text under
// "error", and that text is the returned error. The request's variables and
// operation name play no part: the document's variables stay empty.
//
// The document returned shares selection sets and selection refs between
// places (see query_normalizer.h): a rewrite in place of one place, such as
// the access filter's, rewrites every place sharing it. Pruning leaves no
// empty selection set below the operation's own (which is empty when every
// root field was pruned).
//
// Pooling: parsers, sanitizers, inliners, normalizers, reports and documents
// are kept in pools of the `QueryParser` and handed to one call at a time;
// every object goes back on every path, a thrown fault included. The
// document goes back when its handle is destroyed, so a request keeps it
// until it ends; handles may outlive the `QueryParser`.
//
// Sharing: a document that a thread keeps for later requests with the same
// text is shared read-only (`SharedDocument`) by the keeper and the
// requests it serves, which hold it as a `RequestDocument`; a request that
// edits its document gets a copy of its own first (`RequestDocument::Edit`),
// unless it is the last holder left. A shared document is never changed
// while another holder holds it; it goes back to its pool when the
// last holder lets go of it, on whichever thread that is.
//
// Threads: any number of threads may call `Parse` at once on one
// `QueryParser`; the schema document is shared and only read.
#ifndef QUORB_GQL_QUERY_QUERY_PARSER_QUERY_PARSER_H_
#define QUORB_GQL_QUERY_QUERY_PARSER_QUERY_PARSER_H_

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "gql/gqltypes/path.h"
#include "gql/gqltypes/request.h"
#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"

namespace quorb::pkg::astparser {
class TokenTap;
}

namespace quorb::gql::query::query_parser {

namespace internal {
struct Pools;
}

// Gives a document back to the pool it came from.
class DocumentReturn {
 public:
  DocumentReturn() = default;
  explicit DocumentReturn(std::shared_ptr<internal::Pools> pools) : pools_(std::move(pools)) {}
  void operator()(pkg::ast::Document* doc) const;

 private:
  std::shared_ptr<internal::Pools> pools_;
};

using DocumentHandle = std::unique_ptr<pkg::ast::Document, DocumentReturn>;

// The most selections a query text may hold as written (fragment
// definitions and fields the schema does not define included): ten times
// what its operations may expand to (query_normalizer::
// kMaxExpandedSelections), so that no text the inlining would take is
// refused for it. A text past it is refused while it is read, in the
// "parse" step ("more than 1000000 selections"), and its parse holds no
// more records than that.
inline constexpr size_t kMaxParsedSelections = 1000000;

struct ParseResult {
  // The parsed, pruned, inlined and normalized operation.
  DocumentHandle Operation;
  // The paths of the pruned fields, in removal order; empty when none.
  std::vector<gqltypes::Path> Pruned;
};

class QueryParser {
 public:
  QueryParser();
  // With another ceiling on the selections of a text (kMaxParsedSelections).
  explicit QueryParser(size_t max_parsed_selections);
  ~QueryParser();
  QueryParser(const QueryParser&) = delete;
  QueryParser& operator=(const QueryParser&) = delete;

  // `schema` is the schema's definition document, only read. With `tap`,
  // the tap sees the tokens of the text's parse as they are lexed
  // (pkg::astparser::TokenTap), once: ranges into the request's query.
  Expected<ParseResult> Parse(const pkg::ast::Document& schema, const gqltypes::Request& request,
                              pkg::astparser::TokenTap* tap = nullptr) const;

  // A document of this parser's pool holding a copy of `source`
  // (`Document::CopyFrom`): a request that edits a shared document gets
  // one of its own. `source` is only read.
  DocumentHandle Copy(const pkg::ast::Document& source) const;

 private:
  // Parse's work; with `cut`, the sanitizer's walk stops weighing past the
  // kept leaves the inlining takes, and `again` is set (with an empty
  // error) where that cannot give the outcome.
  Expected<ParseResult> parse(const pkg::ast::Document& schema, const gqltypes::Request& request, bool cut,
                              bool& again, pkg::astparser::TokenTap* tap) const;

  std::shared_ptr<internal::Pools> pools_;
  size_t max_parsed_selections_ = kMaxParsedSelections;
};

// A document shared read-only between holders on any threads: its
// reference count is atomic and nothing changes it while it is shared.
using SharedDocument = std::shared_ptr<const pkg::ast::Document>;

// A request's operation document: either its own (a pooled document it may
// edit) or a shared one, which it only reads. Empty until given one.
//
// Threads: like the request it belongs to, one thread at a time; the
// shared document it may hold is read by other threads at the same time.
class RequestDocument {
 public:
  RequestDocument() = default;
  explicit RequestDocument(DocumentHandle own) noexcept : own_(std::move(own)) {}
  explicit RequestDocument(SharedDocument shared) noexcept : shared_(std::move(shared)) {}

  RequestDocument& operator=(DocumentHandle own) noexcept {
    shared_.reset();
    own_ = std::move(own);
    return *this;
  }
  RequestDocument& operator=(SharedDocument shared) noexcept {
    own_.reset();
    shared_ = std::move(shared);
    return *this;
  }

  const pkg::ast::Document* get() const noexcept { return own_ ? own_.get() : shared_.get(); }
  const pkg::ast::Document& operator*() const noexcept { return *get(); }
  const pkg::ast::Document* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return own_ || shared_; }

  // Whether the document is shared with other holders (and so read-only).
  bool IsShared() const noexcept { return shared_ != nullptr; }

  // The document to edit in place. A shared document is first copied into
  // a document of `parser`'s pool, which the request then owns; the shared
  // one is let go. A shared document that no other holder holds any more is
  // edited where it is (it stays shared: nothing else can read it). No
  // weak reference to a shared document may exist. Precondition: not
  // empty.
  pkg::ast::Document& Edit(const QueryParser& parser);

  // The document as a shared one, for a keeper beside the request: a
  // document of the request's own becomes shared (a later Edit copies it).
  // Empty when this is empty. When it throws (no memory), nothing changed.
  const SharedDocument& Share();

 private:
  // At most one of the two is set.
  DocumentHandle own_;
  SharedDocument shared_;
};

// Same as QueryParser().
std::unique_ptr<QueryParser> NewQueryParser();

// Whether operation `op_ref` of `doc` selects anything: an operation that
// does not is empty, and one left so beside others that select something
// is dropped by `Parse`.
bool OperationSelectsSomething(const pkg::ast::Document& doc, int32_t op_ref);

}  // namespace quorb::gql::query::query_parser

#endif  // QUORB_GQL_QUERY_QUERY_PARSER_QUERY_PARSER_H_
