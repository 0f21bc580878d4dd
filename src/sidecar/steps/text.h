// Step "text": the facts of the query text as the client sent it (the
// query cache's TextFacts, or the text's TextPlan when one is kept for the
// request's operation name, schema and settings): an unbalanced text is refused as a parse error;
// otherwise its pruned form is the query-input step's starting text
// (pruned by that step, when it starts from it).
#ifndef QUORB_SIDECAR_STEPS_TEXT_H_
#define QUORB_SIDECAR_STEPS_TEXT_H_

#include <memory>
#include <string_view>

#include "sidecar/cache/query_cache.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Text(RequestContext& c);

// The facts of the query text `query` (kept in the engine's cache once the
// text was seen before, when the cache admits facts of its size); sets
// `keep` to whether the request's products are looked up and kept. The
// step's work, and the post-processing workers' for an analytics-only
// record. Facts that are not kept view `query`: the caller keeps its bytes
// in place while it reads them.
std::shared_ptr<const cache::TextFacts> TextFactsOf(Sidecar& engine, std::string_view query, bool& keep);

// The request's probe of its text's plan; `text` is the key of its text's
// facts. The request's settings hold a schema.
cache::TextPlan::Probe TextPlanProbe(const RequestContext& c, const cache::Key& text);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_TEXT_H_
