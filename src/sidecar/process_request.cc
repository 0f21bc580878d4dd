// The request side: decides whether a request is forwarded (possibly
// rewritten), answered or blocked, and records why.
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "gql/query/query_variables/query_variables.h"
#include "libs/base/json_writer.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "pkg/ast/document.h"
#include "pkg/operationreport/report.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"
#include "sidecar/steps/introspection_answer.h"
#include "sidecar/steps/read.h"
#include "sidecar/steps/respond.h"

namespace quorb::sidecar {

namespace {

using gql::gqltypes::Request;

// `s` in upper case into `out`, whose storage is reused.
void UpperInto(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

bool CollectsVariableValues(const ServiceInfo& info) {
  const config_service::ConfigService* service = ServiceSection(info);
  return service != nullptr && service->CollectVariableValues && service->CollectVariableValues->Enabled;
}

std::shared_ptr<const cache::TextFacts> Sidecar::textFacts(std::string_view query, bool& keep) {
  const auto make = [&] {
    auto made = std::make_shared<cache::TextFacts>();
    made->text.assign(query);
    auto [pruned, balanced] = gql::query::query_sanitizer::PruneArgumentValues(query);
    made->pruned = std::move(pruned);
    made->balanced = balanced;
    made->introspection = isIntrospectionQuery(query);
    return std::shared_ptr<const cache::TextFacts>(std::move(made));
  };
  std::shared_ptr<const cache::TextFacts> facts;
  keep = false;
  if (cache_->Enabled()) {
    const cache::TextFacts::Probe probe{query};
    const cache::Key key = cache::TextFacts::KeyOf(probe);
    facts = cache_->Find<cache::TextFacts>(key, probe);
    keep = facts != nullptr || cache_->SeenBefore(key);
    if (facts == nullptr && keep) facts = cache_->Insert(key, probe, make());
  }
  if (facts == nullptr) facts = make();
  return facts;
}

void Sidecar::ProcessRequest(RequestData& rd, Request& request, Output& out) {
  if (analyticsOnlyMode(*rd.info)) {
    processRequestAnalyticsOnly(rd, request);
    return;
  }
  processRequest(rd, request);
  if (rd.isIntrospection) {
    try {
      steps::IntrospectionAnswer(rd, out);
    } catch (...) {
      // Never forward an introspection query whose answer failed: the
      // upstream would answer it in full whatever the caller may see.
      const std::string text = "panic during request processing: " + FaultText(std::current_exception());
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Str("error", text)
          .Msg("processRequest::panic");
      rd.RecordException("REQUEST_PANIC", libs::pkgerrors::New(text), true);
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
  rd.analyticsRequest = request;
  rd.Step("process analytics request");
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequestAnalyticsOnly:end");
}

bool Sidecar::analyzeRequest(RequestData& rd, const Request& request, const cache::ParsedQuery* parsed) {
  const ServiceInfo& info = *rd.info;
  // Measured in place; a record keeps no analysis that failed or raised.
  const auto measure = [&]() -> bool {
    pkg::operationreport::Report report;
    try {
      gql::query::query_analyzer::AnalyzeRequest(request.OperationName, *rd.queryDoc, *info.Schema->Doc,
                                                 info.Info.get(), &report, rd.analysis.emplace());
    } catch (...) {
      rd.analysis.reset();
      throw;
    }
    if (!report.HasErrors()) return true;
    rd.analysis.reset();
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Str("error", report.Error())
        .Msg("processRequest : request analysis");
    rd.RecordException("REQUEST_ANALYZE_ERROR", report.AsError(), false);
    return false;
  };
  // The document is the product's, unedited: its measures may be kept.
  if (parsed != nullptr && rd.queryDoc.get() == parsed->document.get() && cache_->Enabled()) {
    bool failed = false;
    std::shared_ptr<const cache::Analysis> kept = cache::FindOrMake<cache::Analysis>(
        *cache_, true, {parsed->id, request.OperationName, info.Generation.Value()},
        [&]() -> std::shared_ptr<const cache::Analysis> {
          if (!measure()) {
            failed = true;
            return nullptr;
          }
          if (!rd.analysis->Reusable()) return nullptr;
          // Weighed as the requests that share it leave it: what they make
          // of it lazily (the maps' key order, the response side's count
          // table) is made now.
          const gql::query::query_analyzer::RequestVisitorOutput& out = *rd.analysis;
          (void)out.TypeCounts.begin();
          (void)out.PathCounts.begin();
          (void)out.Tags.begin();
          (void)out.PathTypeMap.begin();
          (void)out.CountPlan.For(out.PathTypeMap);
          auto made = std::make_shared<cache::Analysis>();
          made->document = parsed->id;
          made->operation_name = request.OperationName;
          made->snapshot = info.Generation.Value();
          made->output = rd.analysis.Share();
          return made;
        });
    if (failed) return false;
    // Another thread's measures may have been kept first: the same.
    if (kept != nullptr && (!rd.analysis || &*rd.analysis != &*kept->output)) rd.analysis = kept->output.Share();
  } else if (!measure()) {
    return false;
  }
  const auto& a = *rd.analysis;
  if (!a.OperationName.empty()) rd.QueryData.OperationName = a.OperationName;
  UpperInto(rd.QueryData.OperationType, a.OperationType);
  rd.QueryData.Depth = a.Depth;
  rd.QueryData.Height = a.Height;
  rd.QueryData.Directives = a.DirectiveCount;
  rd.QueryData.Tags.clear();
  for (const auto& [tag, _] : a.Tags) rd.QueryData.Tags.emplace_back(tag);
  return true;
}

void Sidecar::collectVariables(RequestData& rd, const pkg::ast::Document* doc, const libs::base::JsonValue* variables) {
  if (variables == nullptr || !variables->IsObject() || variables->AsObject().empty()) return;
  if (!CollectsVariableValues(*rd.info)) return;
  const ServiceInfo& info = *rd.info;
  const config_service::ConfigService* service = ServiceSection(info);
  if (!info.Schema || doc == nullptr) return;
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
    json.clear();
  }
  rd.QueryData.QueryVariables = std::move(json);
}

}  // namespace quorb::sidecar
