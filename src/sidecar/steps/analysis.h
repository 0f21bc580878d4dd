// Step "analysis": the measures and tags of the parsed document (the query
// cache's Analysis while the document is the parse's own); a failed
// analysis is the request's exception REQUEST_ANALYZE_ERROR.
#ifndef QUORB_SIDECAR_STEPS_ANALYSIS_H_
#define QUORB_SIDECAR_STEPS_ANALYSIS_H_

#include <string_view>

#include "gql/gqltypes/request.h"
#include "sidecar/cache/query_cache.h"
#include "sidecar/request_data.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Analysis(RequestContext& c);

// Analyses the record's document into its `analysis` and fills the
// measures and tags of the analytics row; false (an exception recorded)
// when the analysis fails. `parsed`: the product ParseRequest gave the
// record, when its document is still that one (no step has edited it),
// whose measures the engine's cache may then keep. The step's work, and
// the post-processing workers' for an analytics-only record.
bool AnalyzeRequest(Sidecar& engine, RequestData& rd, const gql::gqltypes::Request& request,
                    const cache::ParsedQuery* parsed = nullptr);
// As above; `kept` is the measures of `parsed` the text's plan holds (null:
// none) and is set to those kept in the engine's cache for the text (null:
// none kept). `keep` false: the text's products are not kept (its first
// request); the measures are still looked up by the document's shape, and
// kept from the second text of that shape on, but `kept` is left null.
// `shape_of_print`, when given, is set to Analysis::ShapeOf the parse's
// print and plan where it was worked out (a view of the thread's scratch),
// else to empty.
bool AnalyzeRequest(Sidecar& engine, RequestData& rd, const gql::gqltypes::Request& request,
                    const cache::ParsedQuery* parsed, std::shared_ptr<const cache::Analysis>& kept,
                    bool keep = true, std::string_view* shape_of_print = nullptr);

// Analysis::ShapeOf the print and plan of `c.parsed` as the analysis step
// of `c` worked it out, while the thread's scratch still holds it; empty
// otherwise. For the steps after it on the same thread.
std::string_view AnalysisShape(const RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_ANALYSIS_H_
