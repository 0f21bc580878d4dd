#include "sidecar/steps/outgoing_print.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/log/log.h"
#include "pkg/astprinter/printer.h"
#include "sidecar/engine_internal.h"

namespace quorb::sidecar::steps {

namespace {

// Prints longer than this that do not fit the request's text replace it in
// storage of their own size (or, kept by a product, are shared with it);
// shorter ones grow it as a string grows.
constexpr size_t kFittedPrintBytes = 64 * 1024;

// Sets the request's text to `print`. A long print that does not fit frees
// the text's storage before its own is taken: a string that grows holds its
// old and new buffers together for the copy, and the new one of twice the
// old size, so a print of a long text would need three times its size.
void SetQuery(gql::gqltypes::QueryText& query, std::string_view print) {
  if (print.size() > kFittedPrintBytes && print.size() > query.capacity()) query.Release();
  query.assign(print);
}

}  // namespace

Next OutgoingPrint(RequestContext& c) {
  RequestData& rd = c.rd;
  // The query-input step still to start from the query as sent (its facts
  // view the request's text, and no print of the parse took their place)
  // keeps a copy before that text is replaced. A query that views the
  // body leaves the body's bytes as they are; a shared text is held on.
  if (c.query_input && c.request.Query.Shared()) {
    c.query_input_held = c.request.Query.Shared();
  } else if (c.query_input && !c.request.Query.Viewing()) {
    const std::string_view start = *c.query_input;
    const std::string_view sent = c.request.Query;
    const std::less<const char*> before;
    if (!start.empty() && !before(start.data(), sent.data()) && before(start.data(), sent.data() + sent.size())) {
      c.query_input_own.assign(start);
      c.query_input = c.query_input_own;
    }
  }
  // Assigned where the request's text has the room (it keeps its buffer
  // for the next request on this thread), moved where it would grow.
  // The document printed, when a product holds it already; the record
  // keeps it for the query output.
  std::shared_ptr<const std::string> kept;
  const cache::Key* kept_key = nullptr;
  if (c.parsed != nullptr && rd.queryDoc.get() == c.parsed->document.get() && c.parsed->printed) {
    kept = KeptPart(*c.parsed->printed, c.parsed, c.plan);
    kept_key = &c.parsed->print_key;
    if (c.parsed->plan) rd.outgoingPlan = KeptPart(*c.parsed->plan, c.parsed, c.plan);
  } else if (c.access != nullptr && !Borrowed(c.access->document) &&
             rd.queryDoc.get() == c.access->document->filtered.get() && c.access->document->printed) {
    // (A document without a count of its own lives in the request's
    // context, steps/access_filter.cc: the record cannot keep its print.)
    kept = std::shared_ptr<const std::string>(c.access->document, &*c.access->document->printed);
    kept_key = &c.access->document->print_key;
  }
  if (kept != nullptr) {
    // A long print is read where the product holds it (the record holds
    // it too) instead of copied into the request's text, whose storage is
    // let go first.
    if (kept->size() > kFittedPrintBytes) {
      c.request.Query.Release();
      c.request.Query.Share(kept);
    } else {
      SetQuery(c.request.Query, *kept);
    }
    rd.outgoingPrint = std::move(kept);
    rd.outgoingPrintKey = kept_key;
    rd.outgoingPrintOf = rd.queryDoc.get();
  } else {
    auto [printed, err] = pkg::astprinter::PrintString(rd.queryDoc.get(), nullptr, {pkg::astprinter::WithSpace});
    if (err) throw Fault(err.Text());
    if (printed.size() > c.request.Query.capacity()) {
      c.request.Query = std::move(printed);
    } else {
      c.request.Query.assign(printed);
    }
  }
  c.query_rewritten = true;
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("query", c.request.Query)
      .Int("size", static_cast<int64_t>(c.request.Query.size()))
      .Msg("outgoing query");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
