#include "sidecar/steps/query_input.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gql/query/query_sanitizer/stored_query.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/steps/analysis.h"

namespace quorb::sidecar::steps {

namespace {

// The room a thread keeps for the next request's input shape.
constexpr size_t kKeptInputShapeBytes = 64 * 1024;
// The longest print whose query input is kept by its input shape alone
// (its text new), as the measures are (steps/analysis.cc).
constexpr size_t kInputShapeKeptPrintBytes = 32 * 1024;

// The input shape of one request's document, its storage kept for the next
// request's; `input_shape_writes` counts its writes, so that a view of it
// handed on within the request (InputShape) is known to stand.
thread_local std::string input_shape;  // scratch
thread_local uint64_t input_shape_writes = 0;

// The row's QueryHash of a QueryInput worked out anew: left to the worker
// that writes the row (RequestData::queryHashDue, FinishQueryHash), which
// finds it kept for that text or works it out.
void LeaveHash(RequestData& rd) { rd.queryHashDue = true; }

// The row's QueryInput and QueryHash from `start_text`, and the variable
// values collected.
void Run(RequestContext& state, std::string_view start_text) {
  RequestData& rd = state.rd;
  const gql::gqltypes::Request& request = state.request;
  cache::QueryCache& cache = state.engine.Cache();
  const ServiceInfo& info = *rd.info;
  gql::query::query_sanitizer::StoredDocument doc;
  std::optional<libs::base::JsonValue> variables;
  if (info.Schema) {
    // The variables are decoded only when collectVariables will read them.
    const bool collect = CollectsVariableValues(info);
    // The outcome of the parse's print is a function of that document and
    // the shape of the variables as the filter left them; where the print
    // has a plan of one operation, of the document's input shape and the
    // variables' shape.
    thread_local std::string shape;  // scratch
    const cache::ParsedQuery* parsed = state.parsed.get();
    const bool printed = !collect && state.input_printed;
    const bool shaped = printed && parsed->plan && cache::QueryInput::Shaped(*parsed->plan);
    // A new text is looked up by its input shape where its print is no
    // longer than those whose measures are kept by their shape, and its
    // variables' shape no longer than the room a thread keeps for it. The
    // variables' shape is written only where a product may serve.
    const bool by_shape = shaped && start_text.size() <= kInputShapeKeptPrintBytes;
    const bool keep = printed && cache.Enabled() && (state.keep || by_shape) &&
                      cache::VariablesShape(request.Variables, shape, state.keep ? SIZE_MAX : kKeptInputShapeBytes);
    cache::QueryInput::Probe probe{keep ? parsed->id : 0, {}, 0, shape};
    if (keep && shaped) {
      // The shape an earlier step of the request worked out for the same
      // print, when it still stands.
      std::string_view worked_out;
      if (start_text.size() == parsed->printed->size()) worked_out = InputShape(state);
      if (!worked_out.empty()) {
        probe.input_shape_key = state.input_shape_key;
      } else {
        cache::QueryInput::ShapeOf(start_text, *parsed->plan, input_shape);
        ++input_shape_writes;
        worked_out = input_shape;
        probe.input_shape_key = cache::InputShapeKey(worked_out);
      }
      probe.document = 0;
      probe.input_shape = worked_out;
      probe.schema = parsed->schema;
    }
    const cache::Key key = keep ? cache::QueryInput::KeyOf(probe) : cache::Key{};
    // Kept from the text's second request on, or from the second text of
    // its input shape on (a shape sent once costs what it would without a
    // cache).
    const auto keep_input = [&] {
      if (!state.keep && !cache.SeenBefore(key)) return;
      const std::string& input = rd.QueryData.QueryInput;
      if (!cache.Admits(cache::QueryInput::WeightOf(probe.input_shape, shape, input))) return;
      // A product holds its input's hash: found or worked out here (and
      // kept by the input's text, as a worker keeps it), once for all the
      // requests the product serves.
      FinishQueryHash(cache, rd);
      auto made = std::make_shared<cache::QueryInput>();
      made->document = probe.document;
      made->input_shape = probe.input_shape;
      made->schema = probe.schema;
      made->shape = shape;
      made->input = input;
      made->hash = rd.QueryData.QueryHash;
      const cache::QueryInput::Probe kept{made->document, made->input_shape, made->schema, made->shape,
                                          probe.input_shape_key};
      cache.Insert(key, kept, std::shared_ptr<const cache::QueryInput>(std::move(made)));
    };
    const auto trim = [&] {
      if (input_shape.capacity() > kKeptInputShapeBytes) {
        std::string().swap(input_shape);
        ++input_shape_writes;
      }
      if (shape.capacity() > kKeptInputShapeBytes) std::string().swap(shape);
    };
    // Read in place: a copy of the product's shared pointer would write
    // its count, which every thread serving these variables' shape writes.
    if (keep && cache.Visit<cache::QueryInput>(key, probe, [&](const cache::QueryInput& kept) {
          rd.QueryData.QueryInput = kept.input;
          rd.QueryData.QueryHash = kept.hash;
        })) {
      trim();
      return;  // variable values are not collected
    }
    // From the printed document itself where that gives the text, else
    // from a parse of the print. Written into the row's own text, whose
    // storage a reused row keeps; where it gives none, the row's text is
    // put back as it was (short: "unknown"), for a fault of the long way.
    if (!collect && state.input_printed && state.parsed->plan) {
      const std::string before = rd.QueryData.QueryInput;
      if (gql::query::query_sanitizer::ExtractedTextOfPlanInto(*state.parsed->plan, *state.parsed->document,
                                                               start_text, request.Variables, *info.Schema->Def,
                                                               rd.QueryData.QueryInput)) {
        LeaveHash(rd);
        if (keep) keep_input();
        trim();
        return;  // variable values are not collected
      }
      rd.QueryData.QueryInput = before;
    }
    // The pruned text of a request that ended before its print, where the
    // parse could only fail and give that text back: it is the row's text
    // as it is, neither parsed nor logged as a failed parse.
    if (!collect && !state.input_printed && !gql::query::query_sanitizer::PrunedTextMayParse(start_text)) {
      rd.QueryData.QueryInput.assign(start_text);
      LeaveHash(rd);
      return;  // variable values are not collected
    }
    auto extracted = gql::query::query_sanitizer::ParseAndExtractVariables(
        start_text, request.Variables, *info.Schema->Def,
        collect ? gql::query::query_sanitizer::Variables::kDecoded : gql::query::query_sanitizer::Variables::kChecked);
    rd.QueryData.QueryInput = std::move(extracted.Text);
    LeaveHash(rd);
    // Only extractions that ran through are kept (a failing one logs).
    if (keep && extracted.Extracted) keep_input();
    trim();
    doc = std::move(extracted.Operation);
    variables = std::move(extracted.Variables);
  } else {
    rd.QueryData.QueryInput = std::string(start_text);
    LeaveHash(rd);
  }
  state.engine.collectVariables(rd, doc ? doc.get() : rd.queryDoc.get(), variables ? &*variables : nullptr);
}

}  // namespace

std::string_view InputShape(RequestContext& c) {
  const cache::ParsedQuery* parsed = c.parsed.get();
  if (parsed == nullptr) return {};
  if (c.input_shape_of == parsed && c.input_shape_writes == input_shape_writes) return c.input_shape;
  if (!parsed->printed || !parsed->plan || !cache::QueryInput::Shaped(*parsed->plan)) return {};
  // The analysis step's shape of the same print, when it worked one out
  // and it still stands.
  const std::string_view analysed = AnalysisShape(c);
  if (!analysed.empty()) {
    cache::QueryInput::ShapeAfter(analysed, *parsed->plan, input_shape);
  } else {
    cache::QueryInput::ShapeOf(*parsed->printed, *parsed->plan, input_shape);
  }
  c.input_shape = input_shape;
  c.input_shape_key = cache::InputShapeKey(input_shape);
  c.input_shape_of = parsed;
  c.input_shape_writes = ++input_shape_writes;
  return c.input_shape;
}

void QueryInput(RequestContext& c) {
  if (!c.query_input) return;
  std::string_view start = *c.query_input;
  c.query_input.reset();
  try {
    std::string pruned;
    if (c.query_input_unpruned) {
      pruned = gql::query::query_sanitizer::PruneArgumentValues(start).first;
      start = pruned;
    }
    Run(c, start);
  } catch (...) {
    c.query_input_fault = std::current_exception();
  }
}

}  // namespace quorb::sidecar::steps
