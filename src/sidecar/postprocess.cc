// The post-processing workers: what only analytics needs is done here, off
// the host's threads. A worker analyses the kept upstream response, charges
// the rate limiter's credits, files the upstream's own errors, summarises
// the errors, works out the outgoing query text and hands the record to the
// query-data writer when the upload limiter admits it.
//
// Every record taken from the queue is written or counted "SKIPPED" exactly
// once: a fault in any step is recorded on the record and the remaining
// steps still run. The upload limiter is asked first; a record it refuses
// only has its response charged to the rate limiter.
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gql/query/query_analyzer/response_analyzer.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "libs/base/json_value.h"
#include "libs/base/thread_owned.h"
#include "libs/jsonw/jsonw.h"
#include "libs/log/log.h"
#include "libs/log/thread_signals.h"
#include "libs/log/write_batch.h"
#include "libs/qov_time/clock.h"
#include "pkg/ast/writer.h"
#include "pkg/astprinter/printer.h"
#include "querydata/spare_maps.h"
#include "querydata/spare_records.h"
#include "sidecar/backlog.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/finished_records.h"
#include "sidecar/request_errors.h"
#include "sidecar/steps/analysis.h"
#include "sidecar/steps/parse.h"
#include "sidecar/steps/text.h"

namespace quorb::sidecar {

namespace sanitizer = gql::query::query_sanitizer;

namespace {

// A printer that writes the spaced form.
struct SpacedPrinter {
  SpacedPrinter() { pkg::astprinter::WithSpace(printer); }
  pkg::astprinter::Printer printer;
};

// What a thread that post-processes records keeps from one record to the
// next, each part rewritten or reset for every record.
struct PostProcessScratch {
  // The filler of records' count maps: each map lists its entries as a
  // hash map sized for them and given them in key order does (the order
  // the encoders write; see querydata::FillInHashOrder), filled in the
  // storage of records already written out where there is some.
  querydata::SpareCountMaps filler;
  // The post-processing timer, reset and lent to each record (see
  // postProcessResponse).
  std::unique_ptr<tikmer::Timer> timer;
  // The printer of the outgoing query, and its text (queryOutputStep).
  std::unique_ptr<SpacedPrinter> printer;
  std::string text;
};

// The calling thread's scratch, found once per step.
struct WorkerScratch;
PostProcessScratch& ThreadScratch() {
  return libs::base::ThreadOwned<PostProcessScratch, WorkerScratch>::Get();
}

querydata::SpareCountMaps& CountMaps() { return ThreadScratch().filler; }

// A record's time map from the response's, in the same order as the counts.
void FillTimes(querydata::Int64Map& map, const gql::query::query_analyzer::TimeMap& times) {
  querydata::FillInHashOrder(
      map, times, [](const auto& e) { return std::string_view(e.first); }, [](const auto& e) { return e.second; });
}

// The upstream's own errors in `body`, each with the reason "SERVER_ERROR".
std::vector<gql::gqltypes::ErrorRef> ServerErrors(std::string_view body) {
  // Made once: a path is a list, and a record without errors should cost
  // the worker no allocation.
  static const libs::jsonw::Path& errors = *new libs::jsonw::Path{libs::jsonw::Segment::Name("errors")};
  Expected<libs::jsonw::Found> found = libs::jsonw::Get(body, errors);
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

// The counts of the record's upstream body: counted now in `body` or in
// its kept copy, or as the host thread counted them.
gql::query::query_analyzer::ResponseCounts CountsOf(const RequestData& rd,
                                                    std::optional<std::string_view> body = std::nullopt) {
  if (body) return gql::query::query_analyzer::CountResponse(*rd.analysis, *body);
  if (rd.responseReading != nullptr) return rd.responseReading->counts.View();
  return gql::query::query_analyzer::CountResponse(*rd.analysis, *rd.originalResponseBody);
}

// The upstream's own errors in the record's body, read as CountsOf counts.
std::vector<gql::gqltypes::ErrorRef> ServerErrorsOf(const RequestData& rd, std::optional<std::string_view> body) {
  if (body) return ServerErrors(*body);
  if (rd.responseReading == nullptr) return ServerErrors(*rd.originalResponseBody);
  if (rd.responseReading->serverErrorsFault) std::rethrow_exception(rd.responseReading->serverErrorsFault);
  return rd.responseReading->serverErrors;
}

// Charges a kept response to the rate limiter, as the response step does,
// for a record the upload limiter refused: only the totals are counted. A
// fault is logged as the response step logs it.
void ChargeResponse(Sidecar& sidecar, RequestData& rd) {
  if (rd.profile == nullptr || !rd.profile->RateLimit || !rd.analysis) return;
  namespace analyzer = gql::query::query_analyzer;
  try {
    analyzer::ResponseTotals totals;
    if (rd.responseReading != nullptr) {
      const analyzer::ResponseCounts counts = rd.responseReading->counts.View();
      totals = analyzer::ResponseTotals{counts.TypeCountTotal, counts.ErrorCount};
    } else {
      totals = analyzer::CountResponseTotals(*rd.analysis, *rd.originalResponseBody);
    }
    analyzer::ResponseVisitorOutput response;
    response.Metric.TypeCountTotal = totals.TypeCountTotal;
    response.ErrorCount = totals.ErrorCount;
    sidecar.RateLimits().Consume(sidecar.Time().Now(), contracts::RateLimitKey{rd.profile->Name, RateLimitUser(rd)},
                                 response);
  } catch (...) {
    RecordFault(rd, "panic during response post processing", std::current_exception(), "postProcessResponse::panic",
                "");
  }
}

// Asks for the lines of `rd` that finishProcessing reads first (whether
// the row is admitted or dropped): the trace id, the profile, the analysis
// and the kept body's place. A hint only: nothing is read.
void PrefetchRecord(const RequestData& rd) {
  __builtin_prefetch(&rd.QueryData.TraceID);
  __builtin_prefetch(&rd.profile);
  __builtin_prefetch(&rd.analysis);
  __builtin_prefetch(&rd.originalResponseBody);
}

}  // namespace

std::shared_ptr<const ResponseReading> ReadResponse(const RequestData& rd, std::string_view body) {
  const gql::query::query_analyzer::ResponseCounts counts = gql::query::query_analyzer::CountResponse(*rd.analysis, body);
  auto reading = std::make_shared<ResponseReading>(counts);
  if (counts.WithoutErrorsMember) return reading;
  try {
    reading->serverErrors = ServerErrors(body);
  } catch (...) {
    reading->serverErrorsFault = std::current_exception();
  }
  return reading;
}

void Sidecar::FinishProcessing(std::shared_ptr<RequestData> rd) {
  if (rd) rd->ReleaseRequestSide();
  // One context for every hand-off (a new background context is an
  // allocation); never destroyed: host threads may hand records on while
  // the host exits.
  static const libs::context::ContextPtr& forever = *new libs::context::ContextPtr(libs::context::Background());
  if (runs_.On()) {
    // During a backlog: into the run of this CPU, queued with the run's
    // others once it is full (record_runs.h).
    std::shared_ptr<RequestData> run[RecordRuns<std::shared_ptr<RequestData>>::kRunLength];
    const size_t n = runs_.Add(std::move(rd), run);
    if (n == 0) return;
    size_t put = 0;
    post_process_queue_->SendAll(*forever, std::span<std::shared_ptr<RequestData>>(run, n), put);
    // Records the worker finished while it had a backlog: two for each
    // one queued, so that what is parked shrinks while host threads keep
    // coming; taken out of the parked ones under one lock.
    finished_.FreeSome(2 * n);
    return;
  }
  post_process_queue_->Send(*forever, std::move(rd));
  // As above, for the one record queued.
  finished_.FreeSome(2);
}

void Sidecar::PostProcessRun(const libs::context::ContextPtr& ctx) {
  libs::context::ContextPtr run = libs::context::WithCancel(ctx);
  std::lock_guard lock(workers_mu_);
  worker_contexts_.push_back(run);
  for (int64_t i = 0; i < post_process_workers_num_; ++i) {
    workers_.emplace_back([this, run] {
      // Named so that profilers and tools can tell the workers apart from
      // the host's threads.
      pthread_setname_np(pthread_self(), "quorb-postproc");
      // A library thread: its log lines ("query data skipped" for every
      // record the upload limiter refuses) need no signal mask changes.
      libs::log::BlockPipeSignalForThread();
      postProcessingWorker(run);
    });
  }
}

std::optional<std::shared_ptr<RequestData>> Sidecar::TakeQueued(const libs::context::Context& ctx) {
  return post_process_queue_->Recv(ctx);
}

size_t Sidecar::TakeQueued(const libs::context::Context& ctx, size_t max,
                           std::vector<std::shared_ptr<RequestData>>& out) {
  return post_process_queue_->RecvUntil(ctx, libs::qov_time::RealClock(), libs::qov_time::Clock::kNever,
                                        max, out);
}

void Sidecar::postProcessingWorker(const libs::context::ContextPtr& ctx) {
  // Records are taken a few at a time when several wait: one lock of the
  // queue (and at most one wake-up of the host threads it holds up) per
  // batch rather than per record, which matters while the host threads keep
  // the queue full. Records taken are all finished, also after `ctx` ends.
  // The wait for records also ends when the memory of a backlog is due to
  // be given back.
  //
  // During a backlog host threads gather their records into runs before
  // they queue them (record_runs.h): the worker turns runs on when it
  // leaves a backlog in the queue, takes what the runs hold at least every
  // kFlushBound meanwhile, and turns them off and takes what they hold
  // whenever it finds the queue empty, which includes once `ctx` has ended.
  constexpr size_t kBatch = 16;
  libs::qov_time::Clock& clock = libs::qov_time::RealClock();
  using Runs = RecordRuns<std::shared_ptr<RequestData>>;
  constexpr size_t kMostTaken = kBatch + Runs::kMaxHeld;
  std::vector<std::shared_ptr<RequestData>> batch;
  batch.reserve(kMostTaken);
  // The batch's records once finished: freed here, or parked for host
  // threads to free while more records wait (see finished_records.h).
  std::vector<FinishedRecord> finished;
  finished.reserve(kMostTaken);
  // The admitted rows of a batch go to the writer together, at its end:
  // one wake-up of the upload pipeline per batch rather than per row.
  std::vector<querydata::QueryData*> admitted;
  admitted.reserve(kMostTaken);
  libs::qov_time::Clock::TimePoint runs_taken = clock.Now();
  while (true) {
    // The records still queued once the batch is taken, as the receive
    // that took it saw them.
    size_t waiting = 0;
    // Before it waits for records, a worker frees what is parked: nothing
    // stays parked once the queue is empty.
    if (ctx->Done() || post_process_queue_->TryRecv(kBatch, batch, &waiting) == 0) {
      finished_.FreeAll();
      runs_.TurnOffAndTake(batch);
    }
    if (batch.empty() &&
        post_process_queue_->RecvUntil(*ctx, clock, backlog_.Deadline(), kBatch, batch, &waiting) == 0) {
      if (ctx->Done()) break;
      const libs::qov_time::Clock::TimePoint now = clock.Now();
      if (backlog_.Due(post_process_queue_->Len(), now)) {
        try {
          ReleaseAfterBacklog();
        } catch (...) {
          libs::log::Error()
              .Str("error", FaultText(std::current_exception()))
              .Msg("post-processing backlog drained: memory not released");
        }
        const libs::qov_time::Clock::TimePoint end = clock.Now();
        backlog_.Released(end - now, end);
      }
      continue;
    }
    const libs::qov_time::Clock::TimePoint now = clock.Now();
    backlog_.Taken(waiting, now);
    // Runs stay on until the queue is found empty; meanwhile what they
    // hold is taken every kFlushBound, however short the queue gets.
    if (runs_allowed_ && waiting >= kRunsFromWaiting && !ctx->Done()) runs_.TurnOn();
    if (!runs_.On()) {
      runs_taken = now;
    } else if (now - runs_taken >= Runs::kFlushBound) {
      runs_.TakeAll(batch);
      runs_taken = now;
    }
    CountMaps().Restock();
    // The batch's log lines go out together, at its end.
    const libs::log::WriteBatch lines;
    for (size_t i = 0; i < batch.size(); ++i) {
      std::shared_ptr<RequestData>& rd = batch[i];
      // The next record was written on a host's core: the lines that its
      // finishing reads first are asked for now, to arrive while this one
      // is finished.
      if (i + 1 < batch.size()) PrefetchRecord(*batch[i + 1]);
      // finishProcessing guards each of its steps; this is the last line,
      // so that nothing ever ends the worker.
      bool dropped = false;
      try {
        dropped = finishProcessing(*rd, admitted);
      } catch (...) {
        libs::log::Error(libs::log::kLimited)
            .Str("trace_id", rd->ShortTraceID())
            .Str("error", FaultText(std::current_exception()))
            .Msg("postprocessing worker: fault");
      }
      finished.push_back(FinishedRecord{std::move(rd), dropped});
    }
    batch.clear();
    handOff(admitted);
    finished_.ParkOrRetire(finished, waiting);
  }
  libs::log::Info().Msg("post-processing workers shut down: context is done");
}

bool Sidecar::finishProcessing(RequestData& rd, std::vector<querydata::QueryData*>& admitted) {
  // Admission comes first: a row the upload limiter refuses is only counted
  // "SKIPPED" and dropped, so the steps that fill nothing but the row are
  // not run for it. Its response is still charged to the rate limiter.
  bool admit = false;
  try {
    admit = !upload_limiter_ || upload_limiter_->Incr();
    if (!admit) {
      libs::log::Info(libs::log::kLimited).Str("trace_id", rd.ShortTraceID()).Msg("query data skipped");
      if (Error err = manager_->IncrStat(contracts::kStatusSkipped))
        libs::log::Error(libs::log::kLimited).Err(err).Msg("IncrStat");
    }
  } catch (...) {
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Str("error", FaultText(std::current_exception()))
        .Msg("query data not written");
  }
  if (!admit) {
    if (rd.HasResponse()) {
      // An analytics-only record is analysed here first: all of it runs.
      if (rd.AnalyticsOnly()) {
        postProcessResponse(rd);
      } else {
        ChargeResponse(*this, rd);
      }
    }
    // The row is dropped: its texts go back for a host thread's next row,
    // and the body's buffer goes back too, when the record is retired
    // (Retire). Nothing reads the row after this.
    return true;
  }
  if (rd.HasResponse()) {
    postProcessResponse(rd);
    if (rd.originalResponseBody) {
      GiveBackBodyBuffer(std::move(*rd.originalResponseBody));
      rd.originalResponseBody.reset();
    }
    rd.responseReading.reset();
  }
  try {
    FinishQueryHash(*cache_, rd);
    rd.processErrors();
    queryOutputStep(rd);
  } catch (...) {
    RecordFault(rd, "panic during post processing", std::current_exception(), "finishProcessing::panic",
                "POST_PROCESS_PANIC");
  }
  writeQueryData(rd, admitted);
  return false;
}

void Sidecar::queryOutputStep(RequestData& rd) {
  querydata::QueryData& qd = rd.QueryData;
  if (qd.Status == kStatusBlocked) {
    qd.QueryOutput.clear();
    return;
  }
  // The starting text: the print of the forwarded document that the
  // request side kept, else printed by a printer of the worker's own into
  // a buffer of its own: both keep their storage, unless a long text made
  // them grow past kKeptBytes.
  constexpr size_t kKeptBytes = 64 * 1024;
  PostProcessScratch& scratch = ThreadScratch();
  std::unique_ptr<SpacedPrinter>& printer = scratch.printer;
  std::string& text = scratch.text;
  if (text.capacity() > kKeptBytes) std::string().swap(text);
  std::string_view start;
  const cache::Key* start_key = nullptr;  // cache::PrintKey(start), where the print came with it
  if (rd.queryDoc && rd.outgoingPrint != nullptr && rd.outgoingPrintOf == rd.queryDoc.get()) {
    start = *rd.outgoingPrint;
    start_key = rd.outgoingPrintKey;
  } else if (rd.queryDoc) {
    if (printer == nullptr) printer = std::make_unique<SpacedPrinter>();
    text.clear();
    pkg::ast::StringWriter out(text);
    if (Error err = printer->printer.Print(rd.queryDoc.get(), nullptr, out)) {
      // A failed print writes nothing; the text printed so far is used.
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Err(err)
          .Msg("finishProcessing");
      text = pkg::astprinter::PrintString(rd.queryDoc.get(), nullptr, {pkg::astprinter::WithSpace}).first;
    }
    if (text.size() > kKeptBytes) printer.reset();
    start = text;
  } else {
    start = qd.QueryInput;
  }
  const ServiceInfo& info = *rd.info;
  if (info.Schema && !rd.isIntrospection) {
    cache::QueryOutput::Probe probe{start, cache::Key{}, info.Schema->Generation.Value()};
    if (cache_->Enabled()) probe.print = start_key != nullptr ? *start_key : cache::PrintKey(start);
    const cache::Key key = cache_->Enabled() ? cache::QueryOutput::KeyOf(probe) : cache::Key{};
    if (cache_->Enabled()) {
      if (std::shared_ptr<const cache::QueryOutput> kept = cache_->Find<cache::QueryOutput>(key, probe)) {
        qd.QueryOutput = kept->output;
        return;
      }
    }
    // From the plan made with the print where it gives the text, else from
    // a parse of the print.
    sanitizer::ParsedAndExtracted extracted;
    std::optional<std::string> planned;
    if (rd.outgoingPlan != nullptr && rd.outgoingPrint != nullptr && start.data() == rd.outgoingPrint->data()) {
      planned = sanitizer::ExtractedTextOfPlan(*rd.outgoingPlan, *rd.queryDoc, start, std::nullopt, *info.Schema->Def);
    }
    if (planned) {
      extracted.Text = std::move(*planned);
      extracted.Extracted = true;
    } else {
      extracted =
          sanitizer::ParseAndExtractVariables(start, std::nullopt, *info.Schema->Def, sanitizer::Variables::kChecked);
    }
    // Only extractions that ran through are kept (a failing one logs).
    if (extracted.Extracted && cache_->SeenBefore(key)) {
      auto made = std::make_shared<cache::QueryOutput>();
      made->printed.assign(start);
      made->schema = probe.schema;
      made->output = extracted.Text;
      cache::QueryOutput::Probe kept{made->printed, probe.print, made->schema};
      cache_->Insert(key, kept, std::shared_ptr<const cache::QueryOutput>(std::move(made)));
    }
    qd.QueryOutput = std::move(extracted.Text);
    return;
  }
  auto [pruned, balanced] = sanitizer::PruneArgumentValues(start);
  qd.QueryOutput = std::move(pruned);
  if (!balanced) {
    rd.RecordException("REQUEST_PRUNE_ERROR",
                       libs::pkgerrors::New("processRequest : sanitizer.PruneArguments failed - request is malformed"),
                       true);
  }
}

void Sidecar::writeQueryData(RequestData& rd, std::vector<querydata::QueryData*>& admitted) {
  try {
    if (Error err = manager_->IncrStat(rd.QueryData.Status))
      libs::log::Error(libs::log::kLimited).Err(err).Msg("IncrStat");
    admitted.push_back(&rd.QueryData);
  } catch (...) {
    // The record never reached the pipeline, which would have given its
    // slot back at the flush.
    if (upload_limiter_) upload_limiter_->Decr(1);
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Str("error", FaultText(std::current_exception()))
        .Msg("query data not written");
  }
}

void Sidecar::handOff(std::vector<querydata::QueryData*>& admitted) {
  if (admitted.empty()) return;
  size_t taken = 0;
  try {
    writer_->WriteAll(admitted, taken);
  } catch (...) {
    // The rows left never reached the pipeline, which would have given
    // their slots back at the flush.
    const std::string error = FaultText(std::current_exception());
    const std::span<querydata::QueryData* const> left = std::span(admitted).subspan(std::min(taken, admitted.size()));
    if (upload_limiter_) upload_limiter_->Decr(static_cast<int64_t>(left.size()));
    for (const querydata::QueryData* qd : left) {
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", std::string_view(qd->TraceID).substr(0, 8))
          .Str("error", error)
          .Msg("query data not written");
    }
  }
  admitted.clear();
}

void Sidecar::postProcessResponse(RequestData& rd, std::optional<std::string_view> body) {
  // The post-processing timer's steps are not stored anywhere: a worker
  // keeps one timer, reset and lent to each record it post-processes, and
  // takes it back at the end (the record is then left without one).
  std::unique_ptr<tikmer::Timer>& timer = ThreadScratch().timer;
  if (timer == nullptr) timer = tikmer::New();
  timer->Reset();
  rd.postProcessTimer = std::move(timer);
  rd.postProcessTimer->Start();
  try {
    postProcessResponseSteps(rd, body);
  } catch (...) {
    RecordFault(rd, "panic during response post processing", std::current_exception(), "postProcessResponse::panic",
                "POST_PROCESS_PANIC");
  }
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("postProcessResponse::end");
  rd.postProcessTimer->Stop();
  timer = std::move(rd.postProcessTimer);
}

void Sidecar::postProcessResponseSteps(RequestData& rd, std::optional<std::string_view> body) {
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("postProcessResponse::start");
  if (rd.AnalyticsOnly()) {
    postProcessAnalyticsRequest(rd);
    if (rd.isIntrospection || !rd.analysis) return;
  }
  namespace analyzer = gql::query::query_analyzer;
  analyzer::ResponseCounts counts = CountsOf(rd, body);
  querydata::QueryData& qd = rd.QueryData;
  qd.CountTotal = counts.TypeCountTotal;
  // The maps go into the record once the limiter has charged (also when
  // charging fails).
  const auto fill_maps = [&qd, &counts] {
    querydata::SpareCountMaps& maps = CountMaps();
    // A list with every key of the request comes with its keys in the
    // order that the map's filling would give them.
    const auto fill = [&maps](querydata::Int32Map& map, std::span<const analyzer::CountEntry> entries,
                              const analyzer::HashOrderedKeys* in_hash_order) {
      if (in_hash_order == nullptr) return maps.Fill(map, entries);
      maps.FillRuns(map, in_hash_order->text, in_hash_order->ends,
                    [&](size_t i) { return entries[in_hash_order->positions[i]].Count; });
    };
    fill(qd.TypeCounts, counts.TypeCounts, counts.TypeKeysInHashOrder);
    fill(qd.FieldCounts, counts.FieldCounts, counts.FieldKeysInHashOrder);
    fill(qd.PathCounts, counts.PathCounts, counts.PathKeysInHashOrder);
    FillTimes(qd.FieldTime, counts.FieldTime);
    FillTimes(qd.PathTime, counts.PathTime);
  };
  rd.postProcessTimer->Step("async - analyze response");

  if (rd.profile != nullptr && rd.profile->RateLimit) {
    // What the limiter charges: the totals (it reads no map).
    analyzer::ResponseVisitorOutput response;
    response.Metric.TypeCountTotal = counts.TypeCountTotal;
    response.ErrorCount = counts.ErrorCount;
    try {
      rate_limiter_->Consume(time_->Now(), contracts::RateLimitKey{rd.profile->Name, RateLimitUser(rd)}, response);
    } catch (...) {
      fill_maps();
      throw;
    }
    fill_maps();
    rd.postProcessTimer->Step("async - update ratelimit");
  } else {
    fill_maps();
  }

  // The counting read the whole body: where it found no "errors" member,
  // there are no upstream errors to look for.
  if (!counts.WithoutErrorsMember) {
    for (gql::gqltypes::ErrorRef& err : ServerErrorsOf(rd, body)) rd.RecordGQLError(std::move(err));
  }
  if (!rd.Errors.errors.empty()) qd.Errors = querydata::ConvertErrors(rd.Errors);
}

void Sidecar::postProcessAnalyticsRequest(RequestData& rd) {
  const gql::gqltypes::Request& request = *rd.analyticsRequest;
  querydata::QueryData& qd = rd.QueryData;
  tikmer::Timer& timer = *rd.postProcessTimer;
  // The text's products are the instance's, as on a host thread: a worker
  // takes the same text again and again.
  bool keep = false;
  const std::shared_ptr<const cache::TextFacts> text = steps::TextFactsOf(*this, request.Query, keep);
  if (!text->balanced) {
    qd.QueryInput = request.Query;
    rd.RecordGQLError(RequestParseError());
    return;
  }
  timer.Step("async - sanitize query");
  qd.UserID = getUserID(rd, *cache_);
  timer.Step("async - get user id");

  const ServiceInfo& info = *rd.info;
  if (!info.Schema) {
    rd.RecordException("MISSING_SCHEMA", {}, false);
    return;
  }
  if (text->introspection) {
    qd.QueryInput.assign(text->pruned);
    qd.OperationType = "QUERY";
    rd.isIntrospection = true;
    return;
  }
  timer.Step("async - check if introspection");
  std::shared_ptr<const cache::ParsedQuery> parsed;
  if (gql::gqltypes::ConstErrorRef err = steps::ParseRequest(*this, rd, request, *text, keep, parsed)) {
    rd.RecordGQLError(std::move(err));
    return;
  }
  timer.Step("async - parse request");

  // The document is rewritten in place: literals become variables.
  sanitizer::ExtractedVariables extracted =
      sanitizer::ExtractVariables(&rd.queryDoc.Edit(*query_), request.Variables, *info.Schema->Def);
  qd.QueryInput = std::move(extracted.Text);
  qd.QueryHash = queryHash(qd.QueryInput);
  collectVariables(rd, rd.queryDoc.get(), extracted.Variables ? &*extracted.Variables : nullptr);
  timer.Step("async - extract variables");

  if (!steps::AnalyzeRequest(*this, rd, request)) return;
  timer.Step("async - analyze request");
}

}  // namespace quorb::sidecar
