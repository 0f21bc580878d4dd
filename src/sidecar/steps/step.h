// The engine's steps.
//
// Each side of a request is an ordered table of steps (engine.cc), read top
// to bottom: each row names a step, the function that runs it and the timer
// step the record takes when it goes on. A step is a function over one
// request's context: it reads the inputs and what the steps above it left
// in the context, writes its own part, and says whether the request goes
// on. The loop that runs the table applies what all rows share: a fault
// (exception) in any step ends the steps and is recorded as the request's
// fault, the closing steps run after the last step or a stop (the query
// input, the fault's record, the failure mode), and the timer steps are
// taken between rows.
//
// Each step lives in a file pair of this folder with its test beside it.
// The files are sources of the `sidecar` target: a step reads the record
// and the engine's collaborators, which are that package's own.
#ifndef QUORB_SIDECAR_STEPS_STEP_H_
#define QUORB_SIDECAR_STEPS_STEP_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gql/gqltypes/request.h"
#include "sidecar/cache/query_cache.h"
#include "sidecar/output.h"
#include "sidecar/request_data.h"

namespace quorb::sidecar {
class Sidecar;
}  // namespace quorb::sidecar
namespace quorb::gql::query::query_validator {
struct ValidatorRules;
class CheckPlan;
}  // namespace quorb::gql::query::query_validator

namespace quorb::sidecar::steps {

// One request as the steps of the request side share it. The first three
// are set before the first step and never change; the rest is left by the
// steps, in table order, for the steps below and the closing steps.
struct RequestContext {
  RequestContext(Sidecar& e, RequestData& r, gql::gqltypes::Request& q) : engine(e), rd(r), request(q) {}

  Sidecar& engine;
  RequestData& rd;
  gql::gqltypes::Request& request;  // the decoded body; its query is the outgoing one at the end

  // read: the request's size as the analytics row counts it.
  int32_t size = 0;
  // The products of the query text the request uses (null until made).
  // Where the text's plan serves them they are borrowed from it (Borrow):
  // the plan holds them for the request.
  std::shared_ptr<const cache::TextFacts> text;
  std::shared_ptr<const cache::ParsedQuery> parsed;
  // The access filter's outcome; borrowed from `role_plan` when it served it,
  // or from `own_access` below.
  std::shared_ptr<const cache::AccessOutcome> access;
  // The access filter's outcome made for this request alone, which nothing
  // holds past the request, and its document where that holds no print
  // (steps/access_filter.cc): `access` then points at them without a count.
  std::optional<cache::AccessOutcome> own_access;
  std::optional<cache::FilteredDocument> own_filtered;
  // The text's plan, when one was kept: it serves the text's facts, the
  // parse, the measures and the allow-list hash without lookups of their own.
  std::shared_ptr<const cache::TextPlan> plan;
  // TextFacts::KeyOf the query text, once the text step worked it out:
  // the plan made for the text later is keyed by it without hashing the
  // text again.
  std::optional<cache::Key> text_key;
  // The document's products for the caller's roles, when kept: they serve
  // the access filter, the observer and the naming rules without lookups
  // of their own (steps/role_plan.h). `role_document` is the number of the
  // parsed document it was looked up for (0: none was), `role_rules` the
  // rules' generation then.
  std::shared_ptr<const cache::RolePlan> role_plan;
  uint64_t role_document = 0;
  uint64_t role_rules = 0;
  // The request's products are looked up in the cache and kept there (its
  // text was seen before).
  bool keep = false;
  // The starting text of the query-input step, once registered: a view of
  // a text of the products above.
  std::optional<std::string_view> query_input;
  // `query_input` is the query text as sent: the step starts from its
  // pruned form (PruneArgumentValues), made only when the step runs.
  bool query_input_unpruned = false;
  // The starting text, when it viewed the request's query as sent and the
  // outgoing query was to replace it (steps/outgoing_print.h).
  std::string query_input_own;
  // The request's query as sent, when it was a shared text that the
  // starting text views and the outgoing query was to replace it.
  std::shared_ptr<const std::string> query_input_held;
  // The query-input step's starting text is the printed document (not the
  // pruned text).
  bool input_printed = false;
  // Analysis::ShapeOf the print and plan of `analysis_shape_of` (the parse
  // the analysis step measured) where that step worked it out: a view of
  // its thread's scratch, read through AnalysisShape (steps/analysis.h),
  // which checks that the scratch was not written since
  // (`analysis_shape_writes`).
  std::string_view analysis_shape;
  const cache::ParsedQuery* analysis_shape_of = nullptr;
  uint64_t analysis_shape_writes = 0;
  // QueryInput::ShapeOf the print and plan of `input_shape_of` where a step
  // worked it out: a view of the query-input step's thread scratch, read
  // through InputShape (steps/query_input.h), which checks that the scratch
  // was not written since (`input_shape_writes`).
  std::string_view input_shape;
  cache::Key input_shape_key;  // InputShapeKey(input_shape)
  const cache::ParsedQuery* input_shape_of = nullptr;
  uint64_t input_shape_writes = 0;
  // The checks every document of the request's input shape shares
  // (steps/shape_checks.h), when found for a new text; they serve the
  // access filter, the observer and the naming rules while the request's
  // document is `shape_document` as parsed (`shape_intact`).
  std::shared_ptr<const cache::ShapeChecks> shape_checks;
  const pkg::ast::Document* shape_document = nullptr;
  bool shape_intact = false;
  // Where none were found for a shape seen before, this request makes them
  // (its key parts and the naming rules' plan first; then what the filter
  // and the observer find), kept under `shape_key` by the naming rules' step.
  std::shared_ptr<cache::ShapeChecks> shape_made;
  cache::Key shape_key;
  // The query-input step's fault, once it ran (steps/query_input.h).
  std::exception_ptr query_input_fault;
  // The naming rules' outcome worked out in the observer's walk
  // (steps/validation.h ValidateAhead), and the rules and the document it
  // was worked out with.
  std::optional<gql::gqltypes::ConstErrorRef> validated_ahead;
  std::shared_ptr<const gql::query::query_validator::ValidatorRules> validated_rules;
  const pkg::ast::Document* validated_document = nullptr;
  // The text's allow-list hash, worked out by the parse step from the
  // tokens its parse lexed (gql::access::query_hash::LexedHash) where the
  // parse ran for a caller with an allow-list and the tokens gave one; the
  // allow-list step takes it instead of reading the text again.
  std::optional<std::string> lexed_allow_hash;
  bool access_filtering = false;  // the access filter started on the document
  bool query_rewritten = false;   // the outgoing query replaced the request's
};

// A pointer to `product` that shares no count: for a product that the
// request holds through another one (the text's plan holds its facts, parse
// and measures) for as long as the request side runs, so that a request
// writes no count that every thread serving the same text writes too. Never
// kept past the request (KeptPart gives what a record may keep); its
// use_count() is 0.
template <class P>
std::shared_ptr<const P> Borrow(const std::shared_ptr<const P>& product) {
  return std::shared_ptr<const P>(std::shared_ptr<const P>(), product.get());
}

// Whether `product` was borrowed (Borrow).
template <class P>
bool Borrowed(const std::shared_ptr<const P>& product) {
  return product != nullptr && product.use_count() == 0;
}

// A pointer to `part`, a part of `product`, that a record may keep: it
// holds the product's own count, or the plan's that the product was
// borrowed from. One count written, on the owner's own type (a converted
// copy of the owner would write it twice more).
template <class T, class P, class Plan>
std::shared_ptr<const T> KeptPart(const T& part, const std::shared_ptr<const P>& product,
                                  const std::shared_ptr<const Plan>& plan) {
  return Borrowed(product) ? std::shared_ptr<const T>(plan, &part) : std::shared_ptr<const T>(product, &part);
}

// What the loop does after a step.
enum class Next {
  kGo,    // the next row
  kStop,  // no more rows: the closing steps
};

// A row of a side's table.
template <class Context>
struct Step {
  std::string_view name;  // the step's file in this folder
  Next (*run)(Context&);
  // The record's timer step once the step went on; none when empty.
  std::string_view timer_label;
  // The timer step is taken when the step stops the request too.
  bool timed_on_stop = false;
};

// One upstream answer as the steps of the response side share it.
struct ResponseContext {
  ResponseContext(Sidecar& e, RequestData& r, std::string_view b, Answer& a)
      : engine(e), rd(r), body(b), answer(a), current(b) {}

  Sidecar& engine;
  RequestData& rd;
  std::string_view body;  // the upstream's body as it came
  Answer& answer;         // where a step that rewrites the body writes it

  // The body to answer with: as it came, or as a step rewrote it (a view
  // of `answer`). A fault answers it as far as it got.
  std::string_view current;
  // The text of the error that refuses the body (the response size
  // limit); the request is then answered as blocked.
  std::optional<std::string> refused;
};

using RequestStep = Step<RequestContext>;
using ResponseStep = Step<ResponseContext>;

// Runs the rows of `table` over `c` top to bottom: each row's timer step on
// `rd` once its step went on (or stopped, when the row says so); the first
// stop ends the rows. A step's fault goes to the caller.
template <class Context, size_t kRows>
void RunSteps(const Step<Context> (&table)[kRows], Context& c, RequestData& rd) {
  for (const Step<Context>& step : table) {
    const Next next = step.run(c);
    if (!step.timer_label.empty() && (next == Next::kGo || step.timed_on_stop)) rd.Step(step.timer_label);
    if (next == Next::kStop) return;
  }
}

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_STEP_H_
