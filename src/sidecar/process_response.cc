// The response side: its table of steps (engine.cc, steps/) over the
// upstream's body, then `Respond` (steps/respond.cc); an analytics-only
// record's body is only kept and passed on.
#include <cstdint>
#include <string_view>

#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "sidecar/engine.h"
#include "sidecar/steps/keep_body.h"
#include "sidecar/steps/respond.h"

namespace quorb::sidecar {

void Sidecar::ProcessResponse(RequestData& rd, std::string_view body, Output& out) {
  if (rd.AnalyticsOnly()) {
    processResponseAnalyticsOnly(rd, body);
    steps::Respond(rd, out, body);
    return;
  }
  // Nulls filled go straight into the answer, which the later steps
  // change in place.
  Answer answer(out);
  Expected<std::string_view> completed = processResponse(rd, body, answer);
  if (completed) {
    steps::Respond(rd, answer, *completed);
    return;
  }
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("status", rd.QueryData.Status)
      .Err(completed.error())
      .Msg("forward and respond");
  steps::Respond(rd, answer, kBlockedBody);
}

void Sidecar::processResponseAnalyticsOnly(RequestData& rd, std::string_view body) {
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processResponseAnalyticsOnly:start");
  rd.QueryData.ResponseSize = static_cast<int32_t>(body.size());
  if (body.size() > kMaxKeptBodyBytes) {
    // Too large to keep beside the answer: the request is analysed and
    // the body read now, as the worker would with a copy; the worker then
    // has nothing left to read.
    postProcessResponse(rd, body);
  } else {
    steps::KeepBody(rd, body);
  }
  rd.Step("process analytics response");
}

}  // namespace quorb::sidecar
