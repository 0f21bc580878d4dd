// The post-processing workers: what only analytics needs is done here, off
// the host's threads. A worker analyses the kept upstream response, charges
// the rate limiter's credits, files the upstream's own errors, summarises
// the errors, works out the outgoing query text and hands the record to the
// query-data writer when the upload limiter admits it.
//
// Every record taken from the queue is written or counted "SKIPPED" exactly
// once: a fault in any step is recorded on the record and the remaining
// steps still run.
#include <string>
#include <utility>

#include "gql/query/query_analyzer/response_analyzer.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "libs/base/json_value.h"
#include "libs/jsonw/jsonw.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/stack.h"
#include "pkg/astprinter/printer.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar {

namespace sanitizer = gql::query::query_sanitizer;

namespace {

template <class Map, class Source>
Map CopyMap(const Source& source) {
  return Map(source.begin(), source.end());
}

// The upstream's own errors in `body`, each with the reason "SERVER_ERROR".
std::vector<gql::gqltypes::ErrorRef> ServerErrors(std::string_view body) {
  Expected<libs::jsonw::Found> found = libs::jsonw::Get(body, libs::jsonw::Path{libs::jsonw::Segment::Name("errors")});
  if (!found) {
    if (found.error().Is(libs::jsonw::ErrKeyPathNotFound)) return {};
    throw Fault("error trying go get server errors: " + found.error().Text());
  }
  // The member as written (a string with its quotes), inside an object of
  // its own for the error list's reader.
  std::string wrapped = R"({"errors":)";
  wrapped.append(body.substr(found->start, found->end - found->start));
  wrapped += '}';
  Expected<libs::base::JsonValue> value = libs::base::ParseJson(wrapped);
  gql::gqltypes::Errors decoded;
  Error err = value ? decoded.UnmarshalGQL(*value) : value.error();
  if (err) throw Fault("error trying to unmarshal server errors: " + err.Text());
  std::vector<gql::gqltypes::ErrorRef> out;
  out.reserve(decoded.errors.size());
  for (const gql::gqltypes::ConstErrorRef& e : decoded.errors) {
    auto copy = std::make_shared<gql::gqltypes::Error>(*e);
    copy->SetReason("SERVER_ERROR");
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

void Sidecar::FinishProcessing(std::shared_ptr<RequestData> rd) {
  // One context for every hand-off (a new background context is an
  // allocation); never destroyed: host threads may hand records on while
  // the host exits.
  static const libs::context::ContextPtr& forever = *new libs::context::ContextPtr(libs::context::Background());
  post_process_queue_->Send(*forever, std::move(rd));
}

void Sidecar::PostProcessRun(const libs::context::ContextPtr& ctx) {
  libs::context::ContextPtr run = libs::context::WithCancel(ctx);
  std::lock_guard lock(workers_mu_);
  worker_contexts_.push_back(run);
  for (int64_t i = 0; i < post_process_workers_num_; ++i) {
    workers_.emplace_back([this, run, first = i == 0] {
      // The first stack resolution in a process loads the debug data; done
      // here, it is not paid by the host thread that logs the first error
      // with a stack.
      if (first) libs::pkgerrors::LoadSymbolizer();
      postProcessingWorker(run);
    });
  }
}

std::optional<std::shared_ptr<RequestData>> Sidecar::TakeQueued(const libs::context::Context& ctx) {
  return post_process_queue_->Recv(ctx);
}

void Sidecar::postProcessingWorker(const libs::context::ContextPtr& ctx) {
  while (std::optional<std::shared_ptr<RequestData>> rd = post_process_queue_->Recv(*ctx)) {
    // finishProcessing guards each of its steps; this is the last line, so
    // that nothing ever ends the worker.
    try {
      finishProcessing(**rd);
    } catch (...) {
      libs::log::Error()
          .Str("trace_id", (*rd)->ShortTraceID())
          .Str("error", FaultText(std::current_exception()))
          .Msg("postprocessing worker: fault");
    }
  }
  libs::log::Info().Msg("post-processing workers shut down: context is done");
}

void Sidecar::finishProcessing(RequestData& rd) {
  if (rd.originalResponseBody) postProcessResponse(rd);
  try {
    rd.processErrors();
    queryOutputStep(rd);
  } catch (...) {
    const std::string text = "panic during post processing: " + FaultText(std::current_exception());
    libs::log::Error().Str("trace_id", rd.ShortTraceID()).Str("error", text).Msg("finishProcessing::panic");
    rd.RecordException("POST_PROCESS_PANIC", libs::pkgerrors::New(text), true);
  }
  writeQueryData(rd);
}

void Sidecar::queryOutputStep(RequestData& rd) {
  querydata::QueryData& qd = rd.QueryData;
  if (qd.Status == kStatusBlocked) {
    qd.QueryOutput.clear();
    return;
  }
  std::string text;
  if (rd.queryDoc) {
    auto [printed, err] = pkg::astprinter::PrintString(rd.queryDoc.get(), nullptr, {pkg::astprinter::WithSpace});
    if (err) libs::log::Error().Str("trace_id", rd.ShortTraceID()).Err(err).Msg("finishProcessing");
    text = std::move(printed);
  } else {
    text = qd.QueryInput;
  }
  const ServiceInfo& info = *rd.info;
  if (info.Schema && !rd.isIntrospection) {
    qd.QueryOutput = sanitizer::ParseAndExtractVariables(text, std::nullopt, *info.Schema->Def).Text;
    return;
  }
  auto [pruned, balanced] = sanitizer::PruneArgumentValues(text);
  qd.QueryOutput = std::move(pruned);
  if (!balanced) {
    rd.RecordException("REQUEST_PRUNE_ERROR",
                       libs::pkgerrors::New("processRequest : sanitizer.PruneArguments failed - request is malformed"),
                       true);
  }
}

void Sidecar::writeQueryData(RequestData& rd) {
  bool admitted = false;
  try {
    admitted = !upload_limiter_ || upload_limiter_->Incr();
    if (!admitted) {
      libs::log::Info().Str("trace_id", rd.ShortTraceID()).Msg("query data skipped");
      if (Error err = manager_->IncrStat(contracts::kStatusSkipped)) libs::log::Error().Err(err).Msg("IncrStat");
      return;
    }
    if (Error err = manager_->IncrStat(rd.QueryData.Status)) libs::log::Error().Err(err).Msg("IncrStat");
    writer_->Write(std::move(rd.QueryData));
  } catch (...) {
    // The record never reached the pipeline, which would have given its
    // slot back at the flush.
    if (admitted && upload_limiter_) upload_limiter_->Decr(1);
    libs::log::Error()
        .Str("trace_id", rd.ShortTraceID())
        .Str("error", FaultText(std::current_exception()))
        .Msg("query data not written");
  }
}

void Sidecar::postProcessResponse(RequestData& rd) {
  rd.postProcessTimer = tikmer::New();
  rd.postProcessTimer->Start();
  try {
    postProcessResponseSteps(rd);
  } catch (...) {
    const std::string text = "panic during response post processing: " + FaultText(std::current_exception());
    libs::log::Error().Str("trace_id", rd.ShortTraceID()).Str("error", text).Msg("postProcessResponse::panic");
    rd.RecordException("POST_PROCESS_PANIC", libs::pkgerrors::New(text), true);
  }
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("postProcessResponse::end");
  rd.postProcessTimer->Stop();
}

void Sidecar::postProcessResponseSteps(RequestData& rd) {
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("postProcessResponse::start");
  if (rd.AnalyticsOnly()) {
    postProcessAnalyticsRequest(rd);
    if (rd.isIntrospection || !rd.analysis) return;
  }
  const std::string& body = *rd.originalResponseBody;
  gql::query::query_analyzer::ResponseVisitorOutput response =
      gql::query::query_analyzer::AnalyzeResponse(*rd.analysis, body);
  querydata::QueryData& qd = rd.QueryData;
  qd.CountTotal = response.Metric.TypeCountTotal;
  qd.TypeCounts = CopyMap<querydata::Int32Map>(response.Metric.TypeCounts);
  qd.FieldCounts = CopyMap<querydata::Int32Map>(response.Metric.FieldCounts);
  qd.PathCounts = CopyMap<querydata::Int32Map>(response.Metric.PathCounts);
  qd.FieldTime = CopyMap<querydata::Int64Map>(response.Metric.FieldTime);
  qd.PathTime = CopyMap<querydata::Int64Map>(response.Metric.PathTime);
  rd.postProcessTimer->Step("async - analyze response");

  if (rd.profile != nullptr && rd.profile->RateLimit) {
    rate_limiter_->Consume(time_->Now(), contracts::RateLimitKey{rd.profile->Name, RateLimitUser(rd)}, response);
    rd.postProcessTimer->Step("async - update ratelimit");
  }

  for (gql::gqltypes::ErrorRef& err : ServerErrors(body)) rd.RecordGQLError(std::move(err));
  if (!rd.Errors.errors.empty()) qd.Errors = querydata::ConvertErrors(rd.Errors);
}

void Sidecar::postProcessAnalyticsRequest(RequestData& rd) {
  const gql::gqltypes::Request& request = *rd.analyticsRequest;
  querydata::QueryData& qd = rd.QueryData;
  tikmer::Timer& timer = *rd.postProcessTimer;
  auto [pruned, balanced] = sanitizer::PruneArgumentValues(request.Query);
  if (!balanced) {
    qd.QueryInput = request.Query;
    rd.RecordGQLError(RequestParseError());
    return;
  }
  timer.Step("async - sanitize query");
  qd.UserID = getUserID(rd);
  timer.Step("async - get user id");

  const ServiceInfo& info = *rd.info;
  if (!info.Schema) {
    rd.RecordException("MISSING_SCHEMA", {}, false);
    return;
  }
  if (isIntrospectionQuery(request.Query)) {
    qd.QueryInput = std::move(pruned);
    qd.OperationType = "QUERY";
    rd.isIntrospection = true;
    return;
  }
  timer.Step("async - check if introspection");
  if (gql::gqltypes::ConstErrorRef err = parseRequest(rd, request)) {
    rd.RecordGQLError(std::move(err));
    return;
  }
  timer.Step("async - parse request");

  // The document is rewritten in place: literals become variables.
  sanitizer::ExtractedVariables extracted = sanitizer::ExtractVariables(rd.queryDoc.get(), request.Variables, *info.Schema->Def);
  qd.QueryInput = std::move(extracted.Text);
  qd.QueryHash = queryHash(qd.QueryInput);
  collectVariables(rd, rd.queryDoc.get(), extracted.Variables ? &*extracted.Variables : nullptr);
  timer.Step("async - extract variables");

  if (!analyzeRequest(rd, request)) return;
  timer.Step("async - analyze request");
}

}  // namespace quorb::sidecar
