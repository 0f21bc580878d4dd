// The request side: decides whether a request is forwarded (possibly
// rewritten), answered or blocked, and records why.
#include <string>
#include <utility>

#include "gql/query/query_variables/query_variables.h"
#include "libs/base/json_writer.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "pkg/ast/document.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"
#include "sidecar/steps/introspection_answer.h"
#include "sidecar/steps/read.h"
#include "sidecar/steps/respond.h"

namespace quorb::sidecar {

namespace {

using gql::gqltypes::Request;

}  // namespace

// True only when the service section exists, `CollectVariableValues` is set and its `Enabled` flag
// is on. `collectVariables` relies on this when it dereferences both without testing them again.
bool CollectsVariableValues(const ServiceInfo& info) {
  const config_service::ConfigService* service = ServiceSection(info);
  return service != nullptr && service->CollectVariableValues && service->CollectVariableValues->Enabled;
}

// `processRequest` isn't given `out`, so a request that is neither introspection nor blocked
// leaves here with nothing written to it. The analytics-only path never writes to it either.
void Sidecar::ProcessRequest(RequestData& rd, Request& request, Output& out) {
  if (analyticsOnlyMode(*rd.info)) {
    processRequestAnalyticsOnly(rd, request);
    return;
  }
  processRequest(rd, request);
  // Tested before the blocked status and always returns, so an introspection query that is also
  // blocked gets one answer, not two.
  if (rd.isIntrospection) {
    try {
      steps::IntrospectionAnswer(rd, out);
    } catch (...) {
      // Never forward an introspection query whose answer failed: the
      // upstream would answer it in full whatever the caller may see.
      RecordFault(rd, "panic during request processing", std::current_exception(), "processRequest::panic",
                  "REQUEST_PANIC");
      // The fault may come after the answer was written; a second body must not follow it.
      if (!out.Written()) steps::Respond(rd, out, kBlockedBody);
    }
    return;
  }
  if (rd.QueryData.Status == kStatusBlocked) {
    libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("response generated.");
    steps::Respond(rd, out, kBlockedBody);
  }
}

void Sidecar::processRequestAnalyticsOnly(RequestData& rd, Request& request) {
  steps::ReadRequest(rd, request, "processRequestAnalyticsOnly:read");
  // Copied after the read step, so the record holds the request as that step left it.
  rd.analyticsRequest = request;
  rd.Step("process analytics request");
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequestAnalyticsOnly:end");
}

void Sidecar::collectVariables(RequestData& rd, const pkg::ast::Document* doc, const libs::base::JsonValue* variables) {
  // Null, non-object or empty variables leave `QueryVariables` as it was.
  if (variables == nullptr || !variables->IsObject() || variables->AsObject().empty()) return;
  if (!CollectsVariableValues(*rd.info)) return;
  const ServiceInfo& info = *rd.info;
  const config_service::ConfigService* service = ServiceSection(info);
  if (!info.Schema || doc == nullptr) return;
  // The values kept go into a new `JsonValue`; the caller's `variables` are const and stay
  // unedited.
  libs::base::JsonValue kept = gql::query::query_variables::NewVariablesCollector(*info.Schema->Doc, *doc)
                                   .OmitVariables(*variables, &*service->CollectVariableValues);
  std::string json;
  libs::base::JsonWriter w(json);
  w.Value(kept);
  if (w.Err()) {
    libs::log::Warn(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Err(w.Err())
        .Msg("error marshalling query variables");
    // A failed write may leave partial JSON behind, so an empty string is recorded instead.
    json.clear();
  }
  rd.QueryData.QueryVariables = std::move(json);
}

}  // namespace quorb::sidecar
