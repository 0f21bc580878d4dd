// A plain response side and post-processing, standing in until the full
// response processing (process_response.cc) and post-processing workers
// (postprocess.cc) are in place: the body is answered with the recorded
// errors and extensions spliced in, and every finished record is
// summarised, admitted by the upload limiter and written.
#include "libs/log/log.h"
#include "pkg/astprinter/printer.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar {

void Sidecar::ProcessResponse(RequestData& rd, std::string_view body, Output& out) { Respond(rd, out, body); }

void Sidecar::FinishProcessing(std::shared_ptr<RequestData> rd) {
  post_process_queue_->Send(*libs::context::Background(), std::move(rd));
}

void Sidecar::PostProcessRun(const libs::context::ContextPtr& ctx) {
  for (int64_t i = 0; i < post_process_workers_num_; ++i) {
    workers_.emplace_back([this, ctx] {
      while (std::optional<std::shared_ptr<RequestData>> rd = post_process_queue_->Recv(*ctx)) {
        try {
          RequestData& r = **rd;
          r.processErrors();
          if (r.QueryData.Status == kStatusBlocked) {
            r.QueryData.QueryOutput.clear();
          } else if (r.queryDoc) {
            r.QueryData.QueryOutput = pkg::astprinter::PrintString(r.queryDoc.get(), nullptr, {pkg::astprinter::WithSpace}).first;
          } else {
            r.QueryData.QueryOutput = r.QueryData.QueryInput;
          }
          if (!upload_limiter_ || upload_limiter_->Incr()) {
            (void)manager_->IncrStat(r.QueryData.Status);
            writer_->Write(std::move(r.QueryData));
          } else {
            libs::log::Info().Str("trace_id", r.ShortTraceID()).Msg("query data skipped");
            (void)manager_->IncrStat(contracts::kStatusSkipped);
          }
        } catch (...) {
          libs::log::Error().Msg("postprocessing worker: fault");
        }
      }
      libs::log::Info().Msg("post-processing workers shut down: context is done");
    });
  }
}

}  // namespace quorb::sidecar
