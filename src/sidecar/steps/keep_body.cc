#include "sidecar/steps/keep_body.h"

#include "sidecar/engine_internal.h"

namespace quorb::sidecar::steps {

// Keeps the body for post-processing: a copy, in a pooled buffer; or, for
// a body too large to hold beside the answer, what the worker reads of it.
// (A record without its request's analysis, in analytics-only mode, is
// analysed by the worker and needs the copy; a large one is post-processed
// before, see processResponseAnalyticsOnly.)
void KeepBody(RequestData& rd, std::string_view body) {
  if (body.size() > kMaxKeptBodyBytes && rd.analysis) {
    rd.responseReading = ReadResponse(rd, body);
    return;
  }
  rd.originalResponseBody = TakeBodyBuffer();
  rd.originalResponseBody->assign(body);
}

Next KeepBodyStep(ResponseContext& c) {
  KeepBody(c.rd, c.current);
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
