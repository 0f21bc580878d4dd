// Recording what a request's stages found, and the request timer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libs/log/log.h"
#include "libs/pkgerrors/stack.h"
#include "querydata/query_data.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar {

// The error is appended before its reason is checked, so a throw for reason NONE or for an unknown
// reason still leaves it in Errors.
void RequestData::RecordGQLError(gql::gqltypes::ConstErrorRef err) {
  if (!err) return;
  // The list holds the error from here on.
  const gql::gqltypes::Error& e = *err;
  Errors.errors.push_back(std::move(err));
  const std::string_view reason = e.ReasonView();
  if (reason == "NONE") throw Fault(fmt::format("GQLError contains reason NONE. GQLError: '{}'", e.Text()));
  std::optional<std::string_view> status = ImposedStatus(e);
  if (!status) throw Fault(fmt::format("unknown reason: '{}'", reason));
  std::string_view raised = RaiseStatus(QueryData.Status, *status);
  if (raised != QueryData.Status) QueryData.Status.assign(raised);
}

namespace {

std::string CurrentStack() {
  uintptr_t frames[48];
  // The array caps the trace at 48 frames, each written as one line of text.
  const int n = libs::pkgerrors::CaptureCallers(2, frames, 48);
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += libs::pkgerrors::FrameText(frames[i]);
    text += '\n';
  }
  return text;
}

}  // namespace

// Sets the exception status outright, where RecordGQLError goes through RaiseStatus. Without an
// error, InternalError and InternalStack keep what they held, and with_stack has no effect.
void RequestData::RecordException(std::string_view reason, const Error& err, bool with_stack) {
  QueryData.Status = std::string(kStatusException);
  QueryData.InternalReason = std::string(reason);
  libs::log::Error(libs::log::kLimited)
      .Int("service_id", QueryData.ServiceID)
      .Str("trace_id", ShortTraceID())
      .Str("reason", reason)
      .Msg("Exception");
  if (!err) return;
  QueryData.InternalError = err.Text();
  if (with_stack) {
    QueryData.InternalStack = CurrentStack();
    libs::log::Debug().Str("trace_id", ShortTraceID()).Err(err).Msg(QueryData.InternalStack);
  }
}

void RequestData::processErrors() {
  querydata::ReasonMap reasons;
  for (size_t i = 0; i < Errors.errors.size(); ++i) {
    std::string reason = Errors.errors[i]->GetReason();
    // Keeps positions in Errors, not the errors themselves: reasons A, B, A give A: [0, 2] and B:
    // [1]. An error with an empty reason gets no entry but still takes up its index.
    if (!reason.empty()) reasons[std::move(reason)].push_back(static_cast<int32_t>(i));
  }
  if (!Errors.errors.empty()) QueryData.Errors = querydata::ConvertErrors(Errors);
  // The internal reason has no place in the error list, so it gets -1, which no index can equal.
  // The assignment replaces any indexes the loop gathered under the same reason.
  if (QueryData.InternalReason != "NONE") reasons[QueryData.InternalReason] = {-1};
  if (!reasons.empty()) {
    QueryData.HasErrors = true;
    QueryData.ErrorReasonsMap = std::move(reasons);
  }
}

void Sidecar::TimerStart(RequestData& rd) {
  if (rd.timeRunning) {
    libs::log::Error(libs::log::kLimited).Str("trace_id", rd.ShortTraceID()).Msg("Timer already started");
    return;
  }
  rd.lastRead = rd.Timer->Start();
  // A default time point means not started yet, so restarts after a stop move lastRead but leave
  // startedAt at the first start.
  if (rd.startedAt == std::chrono::steady_clock::time_point()) rd.startedAt = rd.lastRead;
  rd.timeRunning = true;
}

// The result maps are brought up to date even when the timer was not running; only lastRead stays
// as it was.
void Sidecar::TimerStop(RequestData& rd) {
  if (rd.timeRunning) {
    rd.lastRead = rd.Timer->Stop();
    rd.timeRunning = false;
  } else {
    libs::log::Error(libs::log::kLimited).Str("trace_id", rd.ShortTraceID()).Msg("Timer already stopped");
  }
  // The maps an earlier stop built are still in place and their steps
  // closed: only the new steps' maps are built.
  if (rd.QueryData.Tikmer.size() == rd.timerMapsBuilt) {
    rd.Timer->AppendResultMap(rd.QueryData.Tikmer);
  } else {
    rd.Timer->UpdateResultMap(rd.QueryData.Tikmer);
  }
  // The next stop compares against this length: with 3 maps noted, it appends if there are still 3
  // and takes the update path otherwise.
  rd.timerMapsBuilt = rd.QueryData.Tikmer.size();
}

}  // namespace quorb::sidecar
