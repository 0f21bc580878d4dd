// The request side: decides whether a request is forwarded (possibly
// rewritten), answered or blocked, and records why.
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "gql/query/query_variables/query_variables.h"
#include "libs/base/json_writer.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "pkg/ast/document.h"
#include "pkg/astprinter/printer.h"
#include "pkg/operationreport/report.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar {

namespace {

using gql::gqltypes::Request;

// The request size: the record's when already set, else the bytes of the
// operation name and query plus the number of variables (entries, not
// bytes).
int32_t RequestSize(const RequestData& rd, const Request& request) {
  if (rd.QueryData.RequestSize != 0) return rd.QueryData.RequestSize;
  size_t size = request.OperationName.size() + request.Query.size();
  if (request.Variables && request.Variables->IsObject()) size += request.Variables->AsObject().size();
  return static_cast<int32_t>(size);
}

// Whether the settings ask for the values of the variables to be kept.
bool CollectsVariableValues(const ServiceInfo& info) {
  const config_service::ConfigService* service = ServiceSection(info);
  return service != nullptr && service->CollectVariableValues && service->CollectVariableValues->Enabled;
}

// The query-input text and hash this thread worked out last, with what
// they were worked out from: the schema, the request's query text and its
// variables as the extraction reads them. The text is known by the parse
// this thread remembers for it (LastParse): the id of a remembered parse
// stands for one text under one schema, ids are never reused, and a hit
// needs that parse anyway. The step's outcome is a function
// of these three once processing reaches the print of the parsed document
// (the starting text is that print). A client sends the same operation
// again and again; its print, parse, extraction, print and digest are paid
// once per text, variables and schema rather than per request. Only
// extractions that ran through are kept (a failing one logs, every time);
// keys above kMaxRemembered bytes (the text and the variables' JSON) are
// not kept, so each host thread holds a bounded amount.
//
// Variables key the outcome by value (SameJson): the same values are
// written as the same JSON, which is what the extraction reads.
//
// The key is made before the access filter, which may then delete or edit
// variables (by the caller's rules); the extraction reads them as the
// filter left them. So an outcome is kept, and a kept one used, only for a
// request whose variables the filter left as they were keyed
// (VariablesAsKeyed); a request keyed as a hit whose variables the filter
// changed prints the remembered parse of its text instead.
class LastQueryInput {
 public:
  // Makes the key of this request; false when it is not to be kept.
  // `parsed` is the parse this thread remembers for the text (null: none)
  // and `parse_id` its id (LastParse::Id; 0 for none): a hit needs it, for
  // the print that a hit skips may be wanted later.
  bool Key(const contracts::SchemaConstPtr& schema, std::string_view query,
           const std::optional<libs::base::JsonValue>& variables, const pkg::ast::Document* parsed,
           uint64_t parse_id) {
    constexpr size_t kMaxRemembered = 8 * 1024;
    hit_ = false;
    keyed_ = false;
    if (query.size() > kMaxRemembered) return false;
    if (parsed == nullptr) parse_id = 0;
    if (parse_id != 0 && kept_ && parse_id_ == parse_id && SameSchemaRecord(schema_, schema) &&
        SameVariables(variables_, variables)) {
      hit_ = true;
      keyed_ = true;
      return true;
    }
    kept_ = false;
    // Written once, to learn whether the variables can be written and how
    // large they are.
    if (!Write(variables, written_) || query.size() + written_.size() > kMaxRemembered) {
      std::string().swap(written_);  // a text too large to keep leaves no buffer behind
      variables_.reset();
      parse_id_ = 0;
      return false;
    }
    schema_ = schema;
    parse_id_ = parse_id;
    variables_ = variables;
    keyed_ = true;
    return true;
  }
  // The key of the last Key call is kept with an outcome.
  bool Hit() const { return hit_; }
  // The id of the remembered parse of the key's text (0 for none).
  uint64_t ParseId() const { return parse_id_; }
  // Whether `variables` are those of the key.
  bool VariablesAsKeyed(const std::optional<libs::base::JsonValue>& variables) const {
    return SameVariables(variables_, variables);
  }
  // The last Key call made a key (the outcome worked out now may be kept).
  bool Keyed() const { return keyed_; }
  const std::string& Input() const { return input_; }
  const std::string& Hash() const { return hash_; }
  void Keep(std::string_view input, std::string_view hash) {
    input_.assign(input);
    hash_.assign(hash);
    kept_ = true;
  }

 private:
  // The JSON text of `variables` into `out` (empty for none); false when
  // they cannot be written.
  static bool Write(const std::optional<libs::base::JsonValue>& variables, std::string& out) {
    out.clear();
    if (!variables) return true;
    libs::base::JsonWriter w(out);
    w.Value(*variables);
    return !w.Err();
  }

  bool kept_ = false;
  bool hit_ = false;
  bool keyed_ = false;
  std::weak_ptr<const contracts::Schema> schema_;
  uint64_t parse_id_ = 0;  // 0: the key can never be hit
  std::optional<libs::base::JsonValue> variables_;
  std::string written_;
  std::string input_;
  std::string hash_;
};

// The operation this thread's query parser gave last (parsed, pruned,
// inlined and normalized) and the paths it pruned, with what they were
// worked out from: the schema record and the query text (known by its
// number on the thread, RequestData::queryTextId). They are a
// function of these two alone: the parser reads neither the variables nor
// the operation name and takes no settings. A client sends the same text
// again and again; a request with a remembered text under the same schema
// shares the document (read-only; an edit copies it first) instead of a
// parse. The kept document is the request's that parsed the text, shared
// from then on; it is never changed, and a new parse replaces it rather
// than being written into it, so the records still holding it read it
// unchanged. Only parses that ran through are kept (a failing one logs,
// every time); texts too long to number (above 8 KiB) and documents
// keeping more than kMaxRememberedBytes are not, so each host thread holds
// a bounded amount.
//
// With the operation it keeps the measures the request analysis took of
// it last, with what they were taken from beyond the document: the
// operation name and the settings record (the field tags). The schema is
// the document's. Only analyses that ran through are kept, and only
// outputs small enough to pool; a request with all of these the same
// shares the measures instead of measuring its copy of the document.
class LastParse {
 public:
  // The remembered operation of `query`, numbered `text_id` (0: too long
  // to keep), under the schema; null when none (NumberedText).
  const gql::query::query_parser::SharedDocument* Find(const contracts::SchemaConstPtr& schema, std::string_view query,
                                                      uint64_t text_id) {
    if (!kept_ || text_id == 0 || !SameSchemaRecord(schema_, schema) || !query_.Is(query, text_id)) return nullptr;
    return &doc_;
  }
  // The remembered operation when its id is `source` (not 0); null
  // otherwise. For a record that parseRequest gave this thread's document
  // (RequestData::queryDocSource), while the request is being processed,
  // this is Find for its text and schema without comparing the text again.
  const gql::query::query_parser::SharedDocument* FindKept(uint64_t source) const {
    return kept_ && source != 0 && source == id_ ? &doc_ : nullptr;
  }
  // Counts a request served by Find's document.
  void Used() { ++used_; }
  uint64_t TimesUsed() const { return used_; }
  const std::vector<gql::gqltypes::Path>& Pruned() const { return pruned_; }
  // The id of the remembered operation (NewKeptDocumentId). Valid only
  // while Find finds it.
  uint64_t Id() const { return id_; }
  // Keeps the operation parsed from `query`, numbered `text_id`, under the
  // schema, which from then on `doc` shares; false when it is not kept (a
  // text numbered 0 is not).
  bool Keep(const contracts::SchemaConstPtr& schema, std::string_view query, uint64_t text_id,
            gql::query::query_parser::RequestDocument& doc, const std::vector<gql::gqltypes::Path>& pruned) {
    constexpr size_t kMaxRememberedBytes = 256 * 1024;
    if (text_id == 0) return false;
    kept_ = false;
    analysis_.reset();
    doc_.reset();
    if (doc->RetainedBytes() > kMaxRememberedBytes) return false;
    doc_ = doc.Share();
    schema_ = schema;
    query_.Assign(query, text_id);
    pruned_ = pruned;
    id_ = NewKeptDocumentId();
    kept_ = true;
    return true;
  }

  // The measures of the remembered operation for `operation_name` under
  // the settings record `settings`; null when none are kept. Valid only
  // while Find finds the operation.
  const gql::query::query_analyzer::PooledOutput* Analysis(std::string_view operation_name,
                                                            const contracts::ConfigPtr& settings) const {
    if (!analysis_ || analysis_name_ != operation_name || analysis_settings_.owner_before(settings) ||
        settings.owner_before(analysis_settings_)) {
      return nullptr;
    }
    return &analysis_;
  }
  // Counts a request served by Analysis's measures.
  void AnalysisUsed() { ++analyses_used_; }
  uint64_t AnalysesUsed() const { return analyses_used_; }
  // Keeps (a share of) the measures of the remembered operation.
  void KeepAnalysis(std::string_view operation_name, const contracts::ConfigPtr& settings,
                    const gql::query::query_analyzer::PooledOutput& analysis) {
    analysis_.reset();
    if (!kept_ || !analysis || !analysis->Reusable()) return;
    analysis_name_.assign(operation_name);
    analysis_settings_ = settings;
    analysis_ = analysis.Share();
  }

 private:
  bool kept_ = false;
  std::weak_ptr<const contracts::Schema> schema_;
  NumberedText query_;
  gql::query::query_parser::SharedDocument doc_;
  uint64_t id_ = 0;
  std::vector<gql::gqltypes::Path> pruned_;
  uint64_t used_ = 0;
  gql::query::query_analyzer::PooledOutput analysis_;
  std::string analysis_name_;
  std::weak_ptr<const contracts::Config> analysis_settings_;
  uint64_t analyses_used_ = 0;
};

LastParse& LastParseOfThread() {
  thread_local LastParse last;
  return last;
}

// The outgoing query this thread printed last, with the kept document its
// request's document was (RequestData::queryDocSource). The print is a
// function of the document alone: a request whose document is the same
// kept document gets the same text without a print.
// Texts above kMaxRemembered bytes are not kept and leave no buffer behind.
class LastOutgoing {
 public:
  const std::string* Find(uint64_t source) {
    if (source == 0 || source != source_) return nullptr;
    ++used_;
    return &text_;
  }
  void Keep(uint64_t source, std::string_view text) {
    constexpr size_t kMaxRemembered = 16 * 1024;
    source_ = 0;
    if (source == 0 || text.size() > kMaxRemembered) {
      if (text_.capacity() > kMaxRemembered) std::string().swap(text_);
      return;
    }
    text_.assign(text);
    source_ = source;
  }
  uint64_t TimesUsed() const { return used_; }

 private:
  uint64_t source_ = 0;
  std::string text_;
  uint64_t used_ = 0;
};

LastOutgoing& LastOutgoingOfThread() {
  thread_local LastOutgoing last;
  return last;
}

LastQueryInput& LastQueryInputOfThread() {
  thread_local LastQueryInput last;
  return last;
}

// `s` in upper case into `out`, whose storage is reused.
void UpperInto(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Works out and stores the request size and operation name, logging
// `message` with the query and the size.
int32_t ReadRequest(RequestData& rd, const Request& request, std::string_view message) {
  const int32_t size = RequestSize(rd, request);
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Str("query", request.Query).Int("size", size).Msg(message);
  rd.QueryData.RequestSize = size;
  rd.QueryData.OperationName = request.OperationName;
  return size;
}

}  // namespace

bool PruneQueryText(std::string_view query, std::string& owned, std::string_view& out, uint64_t& text_id) {
  constexpr size_t kMaxRemembered = 8 * 1024;
  struct Last {
    bool kept = false;
    std::string query;
    std::string pruned;
    bool balanced = false;
    uint64_t id = 0;
    uint64_t last_id = 0;  // the last number given on the thread
  };
  thread_local Last last;
  if (last.kept && last.query == query) {
    out = last.pruned;
    text_id = last.id;
    return last.balanced;
  }
  auto [pruned, balanced] = gql::query::query_sanitizer::PruneArgumentValues(query);
  last.kept = query.size() <= kMaxRemembered;
  last.id = last.kept ? ++last.last_id : 0;
  text_id = last.id;
  if (last.kept) {
    last.query.assign(query);
    last.pruned = std::move(pruned);
    last.balanced = balanced;
    out = last.pruned;
  } else {
    std::string().swap(last.query);
    std::string().swap(last.pruned);
    owned = std::move(pruned);
    out = owned;
  }
  return balanced;
}

void Sidecar::ProcessRequest(RequestData& rd, Request& request, Output& out) {
  if (analyticsOnlyMode(*rd.info)) {
    processRequestAnalyticsOnly(rd, request);
    return;
  }
  processRequest(rd, request);
  if (rd.isIntrospection) {
    try {
      SubstituteIntrospection(rd, out);
    } catch (...) {
      // Never forward an introspection query whose answer failed: the
      // upstream would answer it in full whatever the caller may see.
      const std::string text = "panic during request processing: " + FaultText(std::current_exception());
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Str("error", text)
          .Msg("processRequest::panic");
      rd.RecordException("REQUEST_PANIC", libs::pkgerrors::New(text), true);
      if (!out.Written()) Respond(rd, out, kBlockedBody);
    }
    return;
  }
  if (rd.QueryData.Status == kStatusBlocked) {
    libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("response generated.");
    Respond(rd, out, kBlockedBody);
  }
}

void Sidecar::processRequestAnalyticsOnly(RequestData& rd, Request& request) {
  ReadRequest(rd, request, "processRequestAnalyticsOnly:read");
  rd.analyticsRequest = request;
  rd.Step("process analytics request");
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequestAnalyticsOnly:end");
}

void Sidecar::processRequest(RequestData& rd, Request& request) {
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequest:start");
  std::optional<std::string_view> query_input;
  std::string query_input_text;  // what `query_input` views when the thread keeps no copy
  ProcessingState state;
  std::exception_ptr fault;
  try {
    processRequestSteps(rd, request, query_input, query_input_text, state);
  } catch (...) {
    fault = std::current_exception();
  }
  // Closing steps, in order: the query-input step (a fault inside it is
  // caught like any other), the fault catcher, the end log, the failure
  // mode.
  if (query_input) {
    try {
      queryInputStep(rd, request, *query_input, state);
    } catch (...) {
      fault = std::current_exception();
    }
  }
  if (fault) {
    const std::string text = "panic during request processing: " + FaultText(fault);
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Str("error", text)
        .Msg("processRequest::panic");
    rd.RecordException("REQUEST_PANIC", libs::pkgerrors::New(text), true);
  }
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequest:end");

  if (rd.QueryData.Status == kStatusException) {
    const int mode = getServiceFailureMode(*rd.info);
    if (mode == kFailureModeBlock || (mode == kFailureModeQueryOnly && rd.QueryData.OperationType == "MUTATION")) {
      rd.QueryData.Status = std::string(kStatusBlocked);
      // The answer says why there is no data. The error imposes no status
      // of its own: the request stays blocked, as its failure mode says.
      if (rd.QueryData.InternalReason == "MISSING_SCHEMA") rd.Errors.errors.push_back(SchemaNotAvailableError());
    } else if (state.access_filtering && !state.query_rewritten) {
      // The access filter had started on this request but its output never
      // reached the outgoing query: forwarding now would send the caller's
      // query less filtered than its access rules allow.
      rd.QueryData.Status = std::string(kStatusBlocked);
    }
  }
}

void Sidecar::processRequestSteps(RequestData& rd, Request& request, std::optional<std::string_view>& query_input,
                                  std::string& query_input_text, ProcessingState& state) {
  const ServiceInfo& info = *rd.info;
  const int32_t size = ReadRequest(rd, request, "processRequest:read");

  std::string_view pruned;
  if (!PruneQueryText(request.Query, query_input_text, pruned, rd.queryTextId)) {
    rd.QueryData.QueryInput = request.Query;
    rd.RecordGQLError(RequestParseError());
    return;
  }
  query_input = pruned;

  if (std::optional<std::string_view> secret = sidecarJwtSecret()) {
    if (Error err = rd.ParsedToken().Verify(*secret, time_->Now())) {
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Err(err)
          .Msg("processRequest:invalid jwt secret");
      rd.RecordGQLError(InvalidJWTTokenError());
      return;
    }
  }

  if (Error err = setProfileAndRoles(rd)) {
    if (!err.Is(ErrConfigurationNotFound) && !err.Is(ErrProfileNotFound) && !err.Is(ErrRoleNotFound)) {
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Err(err)
          .Msg("processRequest:getProfile");
      rd.RecordException("MISSING_PROFILE", err, false);
      return;
    }
  }
  if (rd.profile != nullptr) rd.QueryData.Profile = rd.profile->Name;
  rd.QueryData.Roles = rd.accessRoleNames;
  rd.QueryData.UserID = getUserID(rd);
  rd.Step("get profile and user id");
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("profile", rd.QueryData.Profile)
      .Strs("roles", rd.QueryData.Roles)
      .Msg("processRequest:profile");

  if (!info.Schema) {
    rd.RecordException("MISSING_SCHEMA", {}, false);
    return;
  }
  if (isIntrospectionQuery(request.Query)) {
    rd.QueryData.OperationType = "QUERY";
    rd.isIntrospection = true;
    return;
  }
  rd.Step("check if introspection");
  if (gql::gqltypes::ConstErrorRef err = parseRequest(rd, request)) {
    rd.RecordGQLError(std::move(err));
    return;
  }
  rd.Step("parse request");
  // The print is the query-input step's starting text; an outcome this
  // thread remembers for the same text needs none.
  LastQueryInput& last = LastQueryInputOfThread();
  const gql::query::query_parser::SharedDocument* parsed = LastParseOfThread().FindKept(rd.queryDocSource);
  if (!CollectsVariableValues(info) &&
      last.Key(info.Schema, request.Query, request.Variables, parsed != nullptr ? parsed->get() : nullptr,
               rd.queryDocSource) &&
      last.Hit()) {
    state.input_remembered = true;
  } else {
    auto [printed, err] = pkg::astprinter::PrintString(rd.queryDoc.get(), nullptr, {pkg::astprinter::WithSpace});
    if (!err) {
      query_input_text = std::move(printed);
      query_input = query_input_text;
      state.input_printed = true;
      state.input_document = rd.queryDoc.Share();
    }
  }

  if (!analyzeRequest(rd, request, true)) return;
  rd.Step("analyze request");

  const bool access_blocked = checkAccess(rd, request, state);
  rd.Step("check access");
  if (access_blocked) return;
  if (checkEmptyOperation(rd)) return;
  observeDeprecated(rd);
  if (checkRateLimit(rd)) return;
  validate(rd, request);
  securityChecks(size, rd);

  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequest:securityChecks");
  // Assigned, not moved: the request's text keeps its buffer for the next
  // request on this thread.
  LastOutgoing& outgoing = LastOutgoingOfThread();
  if (const std::string* kept = outgoing.Find(rd.queryDocSource)) {
    request.Query.assign(*kept);
  } else {
    auto [printed, err] = pkg::astprinter::PrintString(rd.queryDoc.get(), nullptr, {pkg::astprinter::WithSpace});
    if (err) throw Fault(err.Text());
    outgoing.Keep(rd.queryDocSource, printed);
    request.Query.assign(printed);
  }
  state.query_rewritten = true;
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("query", request.Query)
      .Int("size", static_cast<int64_t>(request.Query.size()))
      .Msg("outgoing query");
  rd.Step("update request body");
}

bool Sidecar::analyzeRequest(RequestData& rd, const Request& request, bool as_parsed) {
  const ServiceInfo& info = *rd.info;
  LastParse& last = LastParseOfThread();
  // The document is the remembered one, unedited.
  const bool remembered = as_parsed && last.FindKept(rd.queryDocSource) != nullptr;
  const gql::query::query_analyzer::PooledOutput* kept =
      remembered ? last.Analysis(request.OperationName, info.Info) : nullptr;
  if (kept != nullptr) {
    rd.analysis = kept->Share();
    last.AnalysisUsed();
  } else {
    pkg::operationreport::Report report;
    // Measured in place; a record keeps no analysis that failed or raised.
    try {
      gql::query::query_analyzer::AnalyzeRequest(request.OperationName, *rd.queryDoc, *info.Schema->Doc,
                                                 info.Info.get(), &report, rd.analysis.emplace());
    } catch (...) {
      rd.analysis.reset();
      throw;
    }
    if (report.HasErrors()) {
      rd.analysis.reset();
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Str("error", report.Error())
          .Msg("processRequest : request analysis");
      rd.RecordException("REQUEST_ANALYZE_ERROR", report.AsError(), false);
      return false;
    }
    if (remembered) last.KeepAnalysis(request.OperationName, info.Info, rd.analysis);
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

void Sidecar::queryInputStep(RequestData& rd, const Request& request, std::string_view start_text,
                             const ProcessingState& state) {
  const ServiceInfo& info = *rd.info;
  gql::query::query_sanitizer::StoredDocument doc;
  std::optional<libs::base::JsonValue> variables;
  LastQueryInput& last = LastQueryInputOfThread();
  // The filter changes variables only where it ran, and a replayed outcome
  // says whether it did.
  const auto variables_as_keyed = [&] {
    return !state.access_filtering || state.variables_unfiltered || last.VariablesAsKeyed(request.Variables);
  };
  std::string printed;
  if (state.input_remembered) {
    if (variables_as_keyed()) {
      rd.QueryData.QueryInput = last.Input();
      rd.QueryData.QueryHash = last.Hash();
      return;  // variable values are not collected
    }
    // Worked out afresh from the print of the remembered parse (the one
    // the request's document started as).
    if (const gql::query::query_parser::SharedDocument* parsed = LastParseOfThread().FindKept(last.ParseId())) {
      auto [text, err] = pkg::astprinter::PrintString(parsed->get(), nullptr, {pkg::astprinter::WithSpace});
      if (!err) {
        printed = std::move(text);
        start_text = printed;
      }
    }
  }
  if (info.Schema) {
    // The variables are decoded only when collectVariables will read them.
    const bool collect = CollectsVariableValues(info);
    // Keyed at the print (and only then) under this request's text, with
    // the variables as the filter left them.
    const bool remember = !collect && state.input_printed && last.Keyed() && variables_as_keyed();
    // From the printed document itself where that gives the text, else
    // from a parse of the print.
    if (!collect && state.input_printed && state.input_document) {
      if (std::optional<std::string> text = gql::query::query_sanitizer::ExtractedTextOfPrint(
              *state.input_document, start_text, request.Variables, *info.Schema->Def)) {
        rd.QueryData.QueryInput = std::move(*text);
        rd.QueryData.QueryHash = queryHash(rd.QueryData.QueryInput);
        if (remember) last.Keep(rd.QueryData.QueryInput, rd.QueryData.QueryHash);
        return;  // variable values are not collected
      }
    }
    auto extracted = gql::query::query_sanitizer::ParseAndExtractVariables(
        start_text, request.Variables, *info.Schema->Def,
        collect ? gql::query::query_sanitizer::Variables::kDecoded : gql::query::query_sanitizer::Variables::kChecked);
    rd.QueryData.QueryInput = std::move(extracted.Text);
    rd.QueryData.QueryHash = queryHash(rd.QueryData.QueryInput);
    if (remember && extracted.Extracted) last.Keep(rd.QueryData.QueryInput, rd.QueryData.QueryHash);
    doc = std::move(extracted.Operation);
    variables = std::move(extracted.Variables);
  } else {
    rd.QueryData.QueryInput = std::string(start_text);
    rd.QueryData.QueryHash = queryHash(rd.QueryData.QueryInput);
  }
  collectVariables(rd, doc ? doc.get() : rd.queryDoc.get(), variables ? &*variables : nullptr);
}

gql::gqltypes::ConstErrorRef Sidecar::parseRequest(RequestData& rd, const Request& request) {
  const ServiceInfo& info = *rd.info;
  LastParse& last = LastParseOfThread();
  const std::vector<gql::gqltypes::Path>* pruned_paths = &last.Pruned();
  Expected<gql::query::query_parser::ParseResult> parsed;
  if (const gql::query::query_parser::SharedDocument* remembered = last.Find(info.Schema, request.Query, rd.queryTextId)) {
    rd.queryDoc = *remembered;
    rd.queryDocSource = last.Id();
    last.Used();
  } else {
    parsed = query_->Parse(*info.Schema->Def, request);
    if (!parsed || !parsed->Operation) {
      if (auto e = libs::log::Debug(); e.Enabled()) {
        e.Str("trace_id", rd.ShortTraceID());
        if (!parsed) e.Err(parsed.error());
        e.Msg("parseRequest");
      }
      return RequestParseError();
    }
    rd.queryDoc = std::move(parsed->Operation);
    rd.queryDocSource = last.Keep(info.Schema, request.Query, rd.queryTextId, rd.queryDoc, parsed->Pruned) ? last.Id() : 0;
    pruned_paths = &parsed->Pruned;
  }
  const bool access_configured = info.Info && info.Info->Access.has_value();
  for (const gql::gqltypes::Path& path : *pruned_paths) {
    rd.RecordGQLError(UnknownFieldError(path, access_configured));
  }
  if (auto e = libs::log::Debug(); e.Enabled()) {
    std::vector<std::string> pruned;
    for (const auto& p : *pruned_paths) pruned.push_back(p.String());
    e.Str("trace_id", rd.ShortTraceID())
        .Strs("pruned", pruned)
        .Int("pruned_count", static_cast<int64_t>(pruned.size()))
        .Msg("processRequest:parseRequest");
  }
  return nullptr;
}

uint64_t NewKeptDocumentId() {
  thread_local uint64_t last = 0;
  return ++last;
}

uint64_t test_hooks::RememberedParsesOfThread() { return LastParseOfThread().TimesUsed(); }
uint64_t test_hooks::RememberedOutgoingQueriesOfThread() { return LastOutgoingOfThread().TimesUsed(); }
uint64_t test_hooks::RememberedAnalysesOfThread() { return LastParseOfThread().AnalysesUsed(); }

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
