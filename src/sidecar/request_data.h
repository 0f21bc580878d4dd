// The per-request record of the request engine.
//
// `RequestData` holds everything about one request: the caller's token,
// headers and identity, the recorded GraphQL errors, the analytics row
// (`QueryData`), the parsed document and its measures, the extensions to
// add to the answer, and the step timers. The engine makes it
// (`Sidecar::NewRequestData`), the request side fills it, the response side
// completes it and a post-processing worker finishes it.
//
// Ownership: a record serves one thread at a time: the host call that
// holds it (`process_request`, then `process_response` for a forwarded
// request), then the one worker that takes it from the post-processing
// queue; the queue hand-off orders the two. `QueryData` moves to the
// writer at `Write`. The settings snapshot pinned at creation keeps the
// profile and roles the record refers to alive for its whole life.
#ifndef QUORB_SIDECAR_REQUEST_DATA_H_
#define QUORB_SIDECAR_REQUEST_DATA_H_

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "gql/gqltypes/request.h"
#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_analyzer/response_analyzer.h"
#include "gql/query/query_parser/query_parser.h"
#include "libs/base/header.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "querydata/query_data.h"
#include "sidecar/contracts/service_info.h"
#include "sidecar/extensions.h"
#include "tikmer/tikmer.h"

namespace quorb::pkg::astnormalization {
struct ExtractionPlan;
}  // namespace quorb::pkg::astnormalization

namespace quorb::sidecar::cache {
struct CallerPlan;
struct Key;
}  // namespace quorb::sidecar::cache

namespace quorb::sidecar {

// What post-processing reads of an upstream body, read on the host thread
// when the body is too large to keep a copy of (kMaxKeptBodyBytes). Not
// changed after it is made.
struct ResponseReading {
  explicit ResponseReading(const gql::query::query_analyzer::ResponseCounts& c) : counts(c) {}
  gql::query::query_analyzer::KeptResponseCounts counts;
  // The upstream's own errors, each with the reason "SERVER_ERROR"; or the
  // fault met reading them, raised where the worker reads them.
  std::vector<gql::gqltypes::ErrorRef> serverErrors;
  std::exception_ptr serverErrorsFault;
};

// Bodies up to this size are copied for the post-processing worker; a
// larger one is read on the host thread while it is still there (see
// ResponseReading), so that the library never holds it beside the answer.
inline constexpr size_t kMaxKeptBodyBytes = size_t{16} << 20;

struct RequestData {
  // Every member has its initial value from its declaration; the
  // constructor is defined out of line so that a new record's storage is
  // not zeroed before the members are built (NewRecord).
  RequestData();
  // A record freed without being retired (a consumer of the
  // post-processing queue that only frees what it takes) gives back what
  // retiring would have (finished_records.h): the kept upstream body's
  // buffer and the texts of its row, which was never written, so that the
  // next response and row reuse them instead of the memory being freed on
  // a thread other than the one that filled it.
  ~RequestData();
  RequestData(const RequestData&) = delete;
  RequestData& operator=(const RequestData&) = delete;

  // The caller's token: the "Authorization" header with every "Bearer "
  // removed; empty when absent.
  std::string token;
  // Not changed once the record is made.
  libs::base::HeaderList headers;

  // The caller's token decoded once, when first needed (verification and
  // every claim read share it); see CallerToken (engine_internal.h), which
  // takes it from the query cache.
  const libs::jwtlib::ParsedToken& ParsedToken() {
    if (keptToken != nullptr) return *keptToken;
    if (!parsedToken) parsedToken.emplace(token);
    return *parsedToken;
  }
  std::optional<libs::jwtlib::ParsedToken> parsedToken;
  // The number of the cached caller token (cache::CallerToken::id) that
  // `parsedToken` (or `keptToken`) is; 0 when none.
  uint64_t callerId = 0;
  // The caller's products found with one lookup (cache::CallerPlan), held
  // for the request; `keptToken` is the token it holds, read in place of
  // `parsedToken`.
  std::shared_ptr<const cache::CallerPlan> callerPlan;
  const libs::jwtlib::ParsedToken* keptToken = nullptr;

  // The settings snapshot pinned when the record was made; the request
  // side reads only this one. Never null.
  contracts::ServiceInfoPtr info;

  // The caller's profile (null when none was found) and roles, pointing
  // into `info`.
  const contracts::Profile* profile = nullptr;
  std::vector<std::string> accessRoleNames;
  std::vector<const contracts::AccessRoleInfo*> accessRoles;

  // Every GraphQL error recorded for the request, in recording order.
  gql::gqltypes::Errors Errors;
  // The analytics row of the request.
  querydata::QueryData QueryData;
  // Set where the request side left the row's QueryHash to be worked out
  // from its QueryInput (a query input no kept product held the hash of):
  // the worker writes the SHA-1 of the text before the row goes out
  // (FinishQueryHash, engine.h), so that no host thread spends its time
  // on a hash that only the analytics row reads.
  bool queryHashDue = false;

  // The request's operation after parsing, pruning and normalization;
  // edited by the access filter. Null until parsed. While it is what a
  // thread keeps for later requests (the parse of the same text, the
  // filter's output for the same rules) it is that very document, shared
  // read-only with the keeper and with other records: whoever edits it
  // takes it through `Edit`, which gives the record a copy of its own
  // first.
  gql::query::query_parser::RequestDocument queryDoc;
  // The number of the cached document (cache::ParsedQuery::id or
  // cache::AccessOutcome::id) that `queryDoc` is, or is an unedited copy
  // of; 0 when none is known.
  uint64_t queryDocSource = 0;
  // The forwarded query as a query-cache product printed `queryDoc` (the
  // product is kept alive with it), when the document forwarded is one a
  // product holds printed; `outgoingPrintOf` is the document printed. The
  // post-processing worker starts the query output from it instead of
  // printing the document again, while `queryDoc` is still that document.
  std::shared_ptr<const std::string> outgoingPrint;
  const pkg::ast::Document* outgoingPrintOf = nullptr;
  // The print's hash (cache::PrintKey) in the same product: valid while
  // `outgoingPrint` holds it.
  const cache::Key* outgoingPrintKey = nullptr;
  // The stored text's plan made with that print (cache::ParsedQuery::plan),
  // when it has one: the query output then needs no parse of the print.
  std::shared_ptr<const pkg::astnormalization::ExtractionPlan> outgoingPlan;
  // The request's measures; none until analysed. Pooled: a record that
  // ends gives the storage back for the next request.
  gql::query::query_analyzer::PooledOutput analysis;

  // Extensions to add to the answer.
  Extensions appendExtensions;

  bool timeRunning = false;
  // The maps of `QueryData.Tikmer` that TimerStop built last from the
  // timer's steps; while the record holds that many, they are the timer's
  // first steps, closed, and a later stop only appends.
  size_t timerMapsBuilt = 0;
  // When the request was handed back for forwarding: the end of the
  // timer's last step before it.
  std::chrono::steady_clock::time_point TimeForwarded;
  // The wall clock when the record was made, and the steady clock at the
  // timer's first start, just after: the record's later wall times are
  // these moved on by the timer's readings (WallClockNow), so that a
  // request reads the wall clock once.
  std::chrono::system_clock::time_point madeAt;
  std::chrono::steady_clock::time_point startedAt;
  // The timer's latest reading: the boundary its last start or step made.
  std::chrono::steady_clock::time_point lastRead;
  // The request's step timer; its steps become `QueryData.Tikmer`.
  std::unique_ptr<tikmer::Timer> Timer;
  // The step timer of post-processing; null until it runs.
  std::unique_ptr<tikmer::Timer> postProcessTimer;

  // Set only in analytics-only mode: the request kept for analysis after
  // the response.
  std::optional<gql::gqltypes::Request> analyticsRequest;
  // A copy of the upstream body, kept when the response is analysed after
  // the fact; its buffer comes from TakeBodyBuffer and goes back once the
  // worker has read it.
  std::optional<std::string> originalResponseBody;
  // Instead of that copy, for a body above kMaxKeptBodyBytes: what the
  // worker reads of it.
  std::shared_ptr<const ResponseReading> responseReading;
  // Whether the upstream body is there for post-processing, in either form.
  bool HasResponse() const { return originalResponseBody.has_value() || responseReading != nullptr; }
  bool isIntrospection = false;

  // The "trace_id" field of the request's log lines: at most the first 8
  // characters of the trace id.
  std::string_view ShortTraceID() const { return std::string_view(QueryData.TraceID).substr(0, 8); }

  // Taken by the first `process_response` for the record's handle; a
  // second call (or one racing the first) finds it taken.
  std::atomic<bool> responseTaken{false};
  // Set when a worker retires the record (Retire): what it kept for reuse
  // was given back then, or was not to be.
  bool retired = false;

  // --- outcome recording (outcome.cc)

  // Appends the errors in order and raises the status by each one's
  // reason. A reason "NONE", or one outside the reason table, throws
  // (a fault of the engine: every error it records carries a listed
  // reason).
  void RecordGQLError(gql::gqltypes::ConstErrorRef err);
  template <class... Errs>
  void RecordGQLErrors(Errs... errs) {
    (RecordGQLError(std::move(errs)), ...);
  }

  // Records the request as an exception: status "EXCEPTION", the reason,
  // and with an error its text (and, when asked for, the current call
  // stack) in the analytics row.
  void RecordException(std::string_view reason, const Error& err, bool with_stack);

  // Fills `Errors`, `ErrorReasonsMap` and `HasErrors` of the analytics
  // row from the recorded errors and the internal reason.
  void processErrors();

  // Frees what only the host's calls read, once the last of them is done
  // and before the record is queued for post-processing: the caller's
  // token and its decoded form, the headers (given back to the thread for
  // its next request, GiveBackHeaderList), the role lists, the extensions
  // and the request timer (its steps are in `Tikmer` by then; given back
  // to the thread, TakeTimer; the storage of the token and the role lists
  // goes back too, TakeRequestSide). The thread
  // that made them frees them, and queued records hold less.
  // Records of analytics-only mode keep the token and headers, from which
  // post-processing reads the user id.
  void ReleaseRequestSide();

  // Whether the record belongs to analytics-only mode.
  bool AnalyticsOnly() const { return analyticsRequest.has_value(); }

  // A timer step, when the timer runs (the engine steps only while the
  // boundary has the timer started).
  void Step(std::string_view label) {
    if (timeRunning) lastRead = Timer->Step(label);
  }

  // The wall clock as of the timer's latest reading: `madeAt` moved on by
  // the steady time since the timer's first start. Reads the wall clock
  // when the timer has not started yet.
  std::chrono::system_clock::time_point WallClockNow() const {
    if (startedAt == std::chrono::steady_clock::time_point()) return std::chrono::system_clock::now();
    return madeAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(lastRead - startedAt);
  }
};

// A new record, equal to RequestData(). Its storage (the record with its
// reference count, one block) is that of a record freed before when one is
// idle: requests keep coming at about the rate records are freed, and a
// block allocated on a host thread would otherwise be freed by the worker
// or another host thread into the allocator arena of the first. Idle
// blocks are kept as pkg::pool::ObjectPool keeps idle objects (by their
// bytes, never more than were out at once, freed by ShedIdle after a
// backlog). Any thread may call it, and free the record.
std::shared_ptr<RequestData> NewRecord();

// Buffers for the kept upstream bodies. The host thread copies a body into
// a buffer taken here, and the worker gives the buffer back once it has
// read the body, so that steady traffic keeps bodies without allocating
// (and the worker frees no memory of the host threads). A buffer with room
// for more than 64 KiB is freed rather than kept, so that one huge body
// does not pin its memory; at most 8,192 idle buffers and 16 MiB in all are
// kept, and pkg::pool::ShedIdle frees them once a backlog has ended. Any
// thread may call these.
std::string TakeBodyBuffer();
void GiveBackBodyBuffer(std::string buffer);
// GiveBackBodyBuffer for each of `buffers`, under one lock: a buffer kept
// is moved from; the others are left as they were, for their owners to
// free.
void GiveBackBodyBuffers(std::span<std::string* const> buffers);

// An empty header list for the next request on the calling thread, with
// the storage of the list of the last record whose request side ended on
// this thread (see ReleaseRequestSide), or none. Decoding the next
// request's headers into it reuses that storage. One list is kept per
// thread, and only a small one (at most 64 runs, 16 KiB in all); it is
// emptied when given back.
libs::base::HeaderList TakeHeaderList();
void GiveBackHeaderList(libs::base::HeaderList headers);

// A stopped step timer with no steps for the next request on the calling
// thread: the request timer of the last record whose request side ended on
// this thread (see ReleaseRequestSide), reset, or a new one. One timer is
// kept per thread.
std::unique_ptr<tikmer::Timer> TakeTimer();

// What a new record on the calling thread starts from, with one look for
// what the thread keeps: storage for the caller's token and the role lists
// (that of the last record whose request side ended on this thread, see
// ReleaseRequestSide, emptied, or none; only small storage is kept: a token
// of at most 8 KiB, lists of at most 16 roles), and `rd.Timer` from
// TakeTimer.
void TakeRequestSide(RequestData& rd);

// An independent copy of a record (none for none): copies of the headers,
// role lists, analytics row, extensions and timers; the same snapshot,
// profile, roles and analysis; the kept response body copied. The parsed
// document is not shared (the copy has none), nor are the error list and
// the analytics request.
std::unique_ptr<RequestData> Copy(const RequestData* rd);

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_REQUEST_DATA_H_
