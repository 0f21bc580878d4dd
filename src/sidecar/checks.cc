// The request checks after parsing and analysis, in their fixed order:
// access control with the allow-list, the empty operation, the
// deprecated-field observer, the rate limit, the validation rules and the
// security limits of the caller's profile.
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "gql/access/access_filter/access_filter.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "gql/query/query_observer/query_observer.h"
#include "gql/query/query_validator/required_fields.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"
#include "sidecar/validator/validator.h"

namespace quorb::sidecar {

namespace {

using gql::access::access_ast::AccessDocument;
using gql::query::query_validator::ValidatorRules;

// The allow-list hash of the query text this thread hashed last, or the
// error that says why it has none, with the text and the error's text
// prepared for the line that logs the error. A client sends the same text
// again and again, and its hash never changes: the parse, walk, print and
// digest (and the escaping of both texts for the log) are paid once per
// text, not per request. The text is known by its number on the thread
// (RequestData::queryTextId), and compared only where the numbers differ
// (a text that comes back after another one is numbered anew); texts
// numbered 0 (above 8 KiB) are not kept, so each host thread holds at most
// about twice that much.
//
// A text whose operations use a fragment has no hash and is never listed:
// that is seen from its tokens alone, and the text is read again for the
// reason only when the line that logs it is written.
struct QueryTextHash {
  bool fragments = false;          // an operation uses a fragment: `hash` is not worked out
  Expected<std::string> hash;
  bool prepared = false;           // `logged` and `error` hold the texts (the hash failed and the text is kept)
  libs::log::PreparedText logged;
  libs::log::PreparedText error;
};

const QueryTextHash& HashQueryText(std::string_view query, uint64_t text_id) {
  struct Last {
    bool kept = false;
    NumberedText query;
    QueryTextHash outcome;
  };
  thread_local Last last;
  if (last.kept && last.query.Is(query, text_id)) return last.outcome;
  last.outcome.fragments = gql::access::query_hash::OperationsUseFragments(query);
  last.outcome.hash = last.outcome.fragments ? std::string() : gql::access::query_hash::HashQueryString(query);
  last.kept = text_id != 0;
  last.outcome.prepared = last.kept && !last.outcome.hash;
  last.outcome.logged = libs::log::PreparedText(last.outcome.prepared ? query : std::string_view());
  last.outcome.error = libs::log::PreparedText(last.outcome.prepared ? last.outcome.hash.error().Text() : std::string());
  last.query.Assign(last.kept ? query : std::string_view(), text_id);
  return last.outcome;
}

// `query` is the text the record's queryTextId numbers.
bool isQueryAllowed(const RequestData& rd, std::string_view query, const contracts::TextMap<std::string>& allowed) {
  if (allowed.empty()) return false;
  const QueryTextHash& hashed = HashQueryText(query, rd.queryTextId);
  if (hashed.fragments) {
    auto e = libs::log::Error(libs::log::kLimited);
    if (!e.Enabled()) return false;
    const Expected<std::string> hash = gql::access::query_hash::HashQueryString(query);
    if (hash) return allowed.find(*hash) != allowed.end();  // never: a fragment leaves no hash
    e.Str("trace_id", rd.ShortTraceID()).Err(hash.error()).Str("query", query).Msg("HashQueryString");
    return false;
  }
  if (!hashed.hash) {
    auto e = libs::log::Error(libs::log::kLimited);
    e.Str("trace_id", rd.ShortTraceID());
    if (hashed.prepared) {
      e.Err(hashed.hash.error(), hashed.error).Str("query", hashed.logged);
    } else {
      e.Err(hashed.hash.error()).Str("query", query);
    }
    e.Msg("HashQueryString");
    return false;
  }
  return allowed.find(*hashed.hash) != allowed.end();
}

using PendingPairs = std::vector<std::pair<const libs::base::JsonValue*, const libs::base::JsonValue*>>;

// Whether `x` and `y` are the same when neither holds other values; two
// arrays or two objects are added to `pending` (true: to be compared).
inline bool SameOrPending(const libs::base::JsonValue& x, const libs::base::JsonValue& y, PendingPairs& pending) {
  using libs::base::JsonKind;
  using libs::base::JsonValue;
  if (x.Kind() != y.Kind()) return false;
  switch (x.Kind()) {
    case JsonKind::kNull:
      return true;
    case JsonKind::kBool:
      return x.AsBool() == y.AsBool();
    case JsonKind::kNumber: {
      const JsonValue::Number& m = x.AsNumberRecord();
      const JsonValue::Number& n = y.AsNumberRecord();
      return std::memcmp(&m.value, &n.value, sizeof m.value) == 0 && m.exact == n.exact;
    }
    case JsonKind::kString:
      return x.AsString() == y.AsString();
    case JsonKind::kArray:
    case JsonKind::kObject:
      pending.emplace_back(&x, &y);
      return true;
  }
  return false;
}

}  // namespace

// Scalars are compared where they are met (the variables of a request are
// mostly an object of scalars); only pairs of containers wait their turn.
bool SameJson(const libs::base::JsonValue& a, const libs::base::JsonValue& b) {
  using libs::base::JsonValue;
  thread_local PendingPairs pending;
  pending.clear();
  if (!SameOrPending(a, b, pending)) return false;
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->IsArray()) {
      const JsonValue::Array& m = x->AsArray();
      const JsonValue::Array& n = y->AsArray();
      if (m.size() != n.size()) return false;
      for (size_t i = 0; i < m.size(); ++i) {
        if (!SameOrPending(m[i], n[i], pending)) return false;
      }
    } else {
      const JsonValue::Object& m = x->AsObject();
      const JsonValue::Object& n = y->AsObject();
      if (m.size() != n.size()) return false;
      for (auto i = m.begin(), j = n.begin(); i != m.end(); ++i, ++j) {
        if (i->first != j->first || !SameOrPending(i->second, j->second, pending)) return false;
      }
    }
  }
  if (pending.capacity() > 1024) PendingPairs().swap(pending);
  return true;
}

bool SameVariables(const std::optional<libs::base::JsonValue>& a, const std::optional<libs::base::JsonValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameJson(*a, *b);
}

namespace {

// Whether the value is small enough to be kept: at most `budget` bytes of
// names and texts, counting 16 for each value. No recursion.
bool SmallJson(const libs::base::JsonValue& value, size_t budget) {
  using libs::base::JsonValue;
  constexpr size_t kPerValue = 16;
  std::vector<const JsonValue*> pending{&value};
  size_t used = 0;
  while (!pending.empty()) {
    const JsonValue* v = pending.back();
    pending.pop_back();
    used += kPerValue;
    if (v->IsString()) used += v->AsString().size();
    if (used > budget) return false;
    if (v->IsArray()) {
      for (const JsonValue& item : v->AsArray()) pending.push_back(&item);
    } else if (v->IsObject()) {
      for (const auto& [name, member] : v->AsObject()) {
        used += name.size();
        pending.push_back(&member);
      }
    }
  }
  return true;
}


// Whether `kept` refers to the object `current` holds (see SameSchemaRecord).
template <class T>
bool SameObject(const std::weak_ptr<const T>& kept, const std::shared_ptr<const T>& current) {
  return !kept.owner_before(current) && !current.owner_before(kept);
}

// What the access filter, the deprecated-field observer and the validation
// rules worked out for the requests this thread checked last, each with
// what it was worked out from. Up to the filter the document is a function
// of the schema record and the query text (known by its number on the
// thread, RequestData::queryTextId; the parser reads nothing else
// and the analysis only reads the document). The filter's edits of the
// document depend on that document and the one role's rules it applied,
// never on the variables; its messages and its edits of the variables
// depend on these and the variables, when it looked at them at all. The
// observer's outcome is a function of the document as the filter left it
// and the schema; the validation's, of that, the values of the variables
// it looked for (as the filter left them) and the naming rules in force. A client sends the same
// operation again and again: a request with an outcome's key shares the
// filtered document (read-only: it is the document of the request that
// kept it, never changed once kept) and gets the same errors and
// extension instead of a walk of each check, and the same operation with
// other values still skips every walk that did not read them.
//
// Only outcomes of checks that ran through are kept, and the lines the
// checks log are logged again by the requests that replay them; nothing is
// kept while debug lines are on (the walks write them), and merged rules
// (new for each request) are never keyed. Query texts and variables above
// 8 KiB and filtered documents keeping more than 256 KiB are not kept, so
// each host thread holds a bounded amount. Errors are shared by the
// requests that replay them: they are never changed once recorded.
class LastChecks {
 public:
  struct Access {
    gql::query::query_parser::SharedDocument document;  // the document as the filter left it
    uint64_t document_id = 0;                           // its NewKeptDocumentId; 0 when not kept
    std::optional<libs::base::JsonValue> variables;     // the variables after the filter, when it changed them
    // Logged by the filter (and again by each request that replays it).
    std::vector<gql::access::access_filter::MissingInputType> missing_input_types;
    std::vector<gql::gqltypes::ConstErrorRef> errors;   // recorded in this order
    std::vector<std::string> messages;                  // the first errors' texts, for the debug line
    int64_t operations_pruned = 0;
  };

  // Starts the checks of the request `rd`.
  void Start(const RequestData& rd, const contracts::SchemaConstPtr& schema, const gql::gqltypes::Request& request) {
    constexpr size_t kMaxRemembered = 8 * 1024;
    owner_ = &rd;
    schema_now_ = &schema;
    request_ = &request;
    text_now_ = rd.queryTextId;
    filtered_now_ = false;
    rules_now_ = nullptr;
    // The filter and the validation write debug lines as they walk: nothing
    // is kept or replayed while those are on.
    usable_ = text_now_ != 0 && request.Query.size() <= kMaxRemembered &&
              !libs::log::Enabled(libs::log::Level::kDebug);
  }

  // The access filter is about to run with the rules of `rules` (null:
  // rules merged from several roles). The kept outcome, when its key is
  // the request's; null otherwise (the filter is to run, and `before`
  // receives a copy of the variables when they may be kept).
  const Access* Filtering(const std::shared_ptr<const AccessDocument>* rules,
                          std::optional<libs::base::JsonValue>& before) {
    constexpr size_t kMaxRememberedVariables = 8 * 1024;
    filtered_now_ = true;
    if (rules == nullptr || !*rules) usable_ = false;
    rules_now_ = usable_ ? rules : nullptr;
    if (!usable_) return nullptr;
    if (Matches(access_key_) &&
        (!access_read_variables_ || SameVariables(access_variables_, request_->Variables))) {
      ++used_;
      return &access_;
    }
    before.reset();
    if (request_->Variables && SmallJson(*request_->Variables, kMaxRememberedVariables)) {
      before = request_->Variables;
    }
    return nullptr;
  }

  // The filter's outcome for this request, kept when it may be: it did not
  // look at the variables, or they were small enough to copy (`before`).
  // A kept document is `document`'s, which shares it from then on.
  const Access* KeepAccess(gql::query::query_parser::RequestDocument& document,
                           const gql::access::access_filter::FilterResult& result,
                           std::optional<libs::base::JsonValue>& before,
                           const std::optional<libs::base::JsonValue>& variables,
                           std::vector<gql::gqltypes::ConstErrorRef> errors, std::vector<std::string> messages,
                           int64_t operations_pruned) {
    constexpr size_t kMaxRememberedBytes = 256 * 1024;
    access_key_.set = false;
    access_.document_id = 0;
    access_.document.reset();
    access_.errors = std::move(errors);
    access_.messages = std::move(messages);
    access_.operations_pruned = operations_pruned;
    access_.missing_input_types = result.MissingInputTypes;
    const bool keyed = !result.ReadVariables || !variables.has_value() || before.has_value();
    if (!usable_ || !keyed || document->RetainedBytes() > kMaxRememberedBytes) return &access_;
    access_.document = document.Share();
    access_read_variables_ = result.ReadVariables;
    access_.variables.reset();
    access_variables_.reset();
    if (result.ReadVariables) {
      if (!SameVariables(before, variables)) access_.variables = variables;
      access_variables_ = std::move(before);
    }
    access_.document_id = NewKeptDocumentId();
    Take(access_key_);
    return &access_;
  }

  // The observer's kept outcome (none: nothing found) for the request `rd`;
  // null when there is none for its key.
  const std::optional<std::string>* Observed(const RequestData& rd) {
    if (owner_ != &rd || !Matches(observed_key_)) return nullptr;
    ++used_;
    return &observed_;
  }
  void KeepObserved(const RequestData& rd, std::optional<std::string> json) {
    if (owner_ != &rd || !usable_) return;
    observed_ = std::move(json);
    Take(observed_key_);
  }

  // The kept first violation (null: none) for the request `rd` under
  // `rules`; false when there is none for its key (which holds the values
  // of the variables the validation looked for, as the filter left them).
  bool Validated(const RequestData& rd, const std::shared_ptr<const ValidatorRules>& rules,
                 gql::gqltypes::ConstErrorRef& err) {
    if (owner_ != &rd || !Matches(validated_key_) || !SameObject(validated_rules_, rules)) return false;
    for (const auto& [name, value] : validated_variables_) {
      const libs::base::JsonValue* now = VariableValue(name);
      if (now == nullptr ? value.has_value() : !value || !SameJson(*value, *now)) return false;
    }
    ++used_;
    err = validated_;
    return true;
  }
  // Keeps the validation's outcome, found by a walk that looked for the
  // variables `read`.
  void KeepValidated(const RequestData& rd, const std::shared_ptr<const ValidatorRules>& rules,
                     gql::gqltypes::ConstErrorRef err, std::span<const std::string_view> read) {
    constexpr size_t kMaxRememberedVariables = 8 * 1024;
    constexpr size_t kMaxRead = 64;  // lookups, so that merging the names stays short
    validated_key_.set = false;
    if (owner_ != &rd || !usable_ || read.size() > kMaxRead) return;
    validated_variables_.clear();
    size_t budget = kMaxRememberedVariables;
    for (std::string_view name : read) {
      bool seen = false;
      for (const auto& kept : validated_variables_) seen = seen || kept.first == name;
      if (seen) continue;
      const libs::base::JsonValue* value = VariableValue(name);
      if (name.size() > budget || (value != nullptr && !SmallJson(*value, budget - name.size()))) return;
      budget -= name.size();
      validated_variables_.emplace_back(std::string(name), value != nullptr ? std::optional(*value) : std::nullopt);
    }
    validated_rules_ = rules;
    validated_ = std::move(err);
    Take(validated_key_);
  }

  uint64_t TimesUsed() const { return used_; }

  // Lets go of the filter's outcome handed out by KeepAccess once the
  // request has recorded it, unless it is kept: a request whose outcome is
  // not remembered leaves nothing of it (its errors may be many) on the
  // thread.
  void ReleaseUnkept() {
    if (access_key_.set) return;
    std::vector<gql::access::access_filter::MissingInputType>().swap(access_.missing_input_types);
    std::vector<gql::gqltypes::ConstErrorRef>().swap(access_.errors);
    std::vector<std::string>().swap(access_.messages);
  }

 private:
  // What an outcome was worked out from, but for the variables and the
  // naming rules: the schema record, the query text and the rules the
  // filter applied (none when no filter ran).
  struct Key {
    bool set = false;
    std::weak_ptr<const contracts::Schema> schema;
    NumberedText query;  // numbered as RequestData::queryTextId
    bool filtered = false;
    std::weak_ptr<const AccessDocument> rules;
  };

  // The value the validation finds for a variable: the member of the
  // variables object, none when there is no such member or no object.
  const libs::base::JsonValue* VariableValue(std::string_view name) const {
    return request_->Variables ? request_->Variables->Find(name) : nullptr;
  }

  // A match gives the key the request's text number (NumberedText).
  bool Matches(Key& key) const {
    return usable_ && key.set && key.filtered == filtered_now_ && SameSchemaRecord(key.schema, *schema_now_) &&
           (!filtered_now_ || SameObject(key.rules, *rules_now_)) && key.query.Is(request_->Query, text_now_);
  }
  void Take(Key& key) const {
    key.schema = *schema_now_;
    key.query.Assign(request_->Query, text_now_);
    key.filtered = filtered_now_;
    key.rules.reset();
    if (filtered_now_) key.rules = *rules_now_;
    key.set = true;
  }

  // The request being checked.
  const RequestData* owner_ = nullptr;
  const contracts::SchemaConstPtr* schema_now_ = nullptr;
  const gql::gqltypes::Request* request_ = nullptr;
  uint64_t text_now_ = 0;  // the number of the request's query text; 0: none
  const std::shared_ptr<const AccessDocument>* rules_now_ = nullptr;
  bool filtered_now_ = false;
  bool usable_ = false;  // its outcomes may be kept

  // The kept outcomes with their keys.
  Key access_key_;
  bool access_read_variables_ = false;
  std::optional<libs::base::JsonValue> access_variables_;  // as the request came, when the filter read them
  Access access_;
  Key observed_key_;
  std::optional<std::string> observed_;  // the "observe" extension; none when nothing was found
  Key validated_key_;
  std::weak_ptr<const ValidatorRules> validated_rules_;
  // The variables the validation looked for, with their values (none: not
  // given) as the filter left them; each name once.
  std::vector<std::pair<std::string, std::optional<libs::base::JsonValue>>> validated_variables_;
  gql::gqltypes::ConstErrorRef validated_;
  uint64_t used_ = 0;
};

LastChecks& LastChecksOfThread() {
  thread_local LastChecks last;
  return last;
}

}  // namespace

const AccessDocument* CallerAccessRules(std::span<const AccessDocument* const> docs,
                                        gql::access::access_ast::AccessDocumentPtr& merged) {
  if (docs.size() == 1) return docs.front();
  merged = gql::access::access_parser::MergeAccessDocuments(docs);
  return merged.get();
}

bool Sidecar::checkAccess(RequestData& rd, gql::gqltypes::Request& request, ProcessingState& state) {
  const ServiceInfo& info = *rd.info;
  LastChecks& last = LastChecksOfThread();
  last.Start(rd, info.Schema, request);
  if (!info.Info || !info.Info->Access) return false;
  bool allow_list_set = false;
  if (!rd.accessRoles.empty()) {
    const auto& allowed = rd.accessRoles.front()->AllowedOperations;
    if (isQueryAllowed(rd, request.Query, allowed)) return false;
    allow_list_set = !allowed.empty();
  }
  // Most callers have one or two roles: no allocation for the list then.
  const AccessDocument* inline_docs[4];
  std::vector<const AccessDocument*> more_docs;
  const contracts::AccessRoleInfo* single = nullptr;  // the one role with rules, while there is one
  size_t count = 0;
  for (const contracts::AccessRoleInfo* role : rd.accessRoles) {
    if (role->FullAccess) return false;
    if (!role->AccessDoc) continue;
    if (count < std::size(inline_docs)) {
      inline_docs[count] = role->AccessDoc.get();
    } else {
      if (more_docs.empty()) more_docs.assign(inline_docs, inline_docs + count);
      more_docs.push_back(role->AccessDoc.get());
    }
    single = count == 0 ? role : nullptr;
    ++count;
  }
  std::span<const AccessDocument* const> docs =
      more_docs.empty() ? std::span<const AccessDocument* const>(inline_docs, count) : more_docs;
  gql::access::access_ast::AccessDocumentPtr merged;
  const AccessDocument* rules = CallerAccessRules(docs, merged);
  if (rules == nullptr) {
    if (!allow_list_set) return false;
    rd.RecordGQLError(InvalidAccessError(gql::gqltypes::Path()));
    return true;
  }

  state.access_filtering = true;
  // Merged rules are new for each request: only one role's rules are
  // remembered.
  std::optional<libs::base::JsonValue> before;
  const LastChecks::Access* access = last.Filtering(single != nullptr ? &single->AccessDoc : nullptr, before);
  if (access == nullptr) {
    libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
    gql::access::access_filter::FilterResult result =
        gql::access::access_filter::Filter(rules, rd.queryDoc.Edit(*query_), variables);
    std::vector<gql::gqltypes::ConstErrorRef> errors;
    for (const std::string& message : result.Messages) errors.push_back(InvalidInputAccessError(message));
    int64_t operations_pruned = 0;
    for (auto& [key, paths] : result.PrunedPaths) {
      if (!paths.empty()) ++operations_pruned;
      for (gql::gqltypes::Path& path : paths) errors.push_back(InvalidAccessError(std::move(path)));
    }
    access = last.KeepAccess(rd.queryDoc, result, before, request.Variables, std::move(errors),
                             std::move(result.Messages), operations_pruned);
    rd.queryDocSource = access->document_id;
  } else {
    for (const auto& missing : access->missing_input_types) gql::access::access_filter::LogMissingInputType(missing);
    rd.queryDoc = access->document;
    rd.queryDocSource = access->document_id;
    // The kept outcome holds variables only where the filter changed them.
    if (access->variables) {
      request.Variables = *access->variables;
    } else {
      state.variables_unfiltered = true;
    }
  }
  if (auto e = libs::log::Debug(); e.Enabled()) {
    std::vector<std::string> pruned = access->messages;
    for (size_t i = access->messages.size(); i < access->errors.size(); ++i) {
      pruned.push_back(access->errors[i]->Path.String());
    }
    e.Str("trace_id", rd.ShortTraceID()).Strs("pruned", pruned).Int("pruned_count", access->operations_pruned).Msg(
        "checkAccess");
  }
  for (const gql::gqltypes::ConstErrorRef& err : access->errors) rd.RecordGQLError(err);
  last.ReleaseUnkept();
  return false;
}

bool Sidecar::checkEmptyOperation(RequestData& rd) {
  const pkg::ast::Document& doc = *rd.queryDoc;
  bool empty = true;
  for (const pkg::ast::Node& node : doc.RootNodes) {
    if (node.Kind != pkg::ast::NodeKindOperationDefinition) continue;
    const auto& op = doc.OperationDefinitions[node.Ref];
    if (op.SelectionSet >= 0 && !doc.SelectionSets[op.SelectionSet].SelectionRefs.empty()) {
      empty = false;
      break;
    }
  }
  if (!empty) return false;
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequest:empty operation");
  rd.RecordGQLError(EmptyOperationError());
  return true;
}

void Sidecar::observeDeprecated(RequestData& rd) {
  if (rd.profile == nullptr || !rd.profile->Observe || !rd.profile->Observe->DeprecatedExtension) return;
  LastChecks& last = LastChecksOfThread();
  if (const std::optional<std::string>* kept = last.Observed(rd)) {
    if (*kept) rd.appendExtensions.Set("observe", **kept);
    return;
  }
  pkg::pool::Lease<gql::query::query_observer::DeprecatedFieldsChecker> checker(observe_pool_);
  // The checker only reads the documents (the request's may be shared).
  checker->Check(const_cast<pkg::ast::Document*>(rd.info->Schema->Def.get()),
                 const_cast<pkg::ast::Document*>(rd.queryDoc.get()));
  const std::vector<gql::query::query_observer::Deprecated>& found = checker->GetDeprecated();
  if (found.empty()) {
    last.KeepObserved(rd, std::nullopt);
    return;
  }
  // Written straight into the record's extensions.
  const bool written = rd.appendExtensions.SetWritten("observe", [&](std::string& json) {
    libs::base::JsonWriter w(json);
    w.BeginArray();
    for (const gql::query::query_observer::Deprecated& d : found) {
      // Members in ascending order of their names.
      w.BeginObject().Key("field").String(d.Field).Key("message").String("field is deprecated").Key("type").String(d.Type);
      w.EndObject();
    }
    w.EndArray();
    if (!w.Err()) return true;
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Str("error", w.Err().Text())
        .Msg("observeDeprecated : deprecated list marshalling");
    return false;
  });
  if (written) last.KeepObserved(rd, std::string(*rd.appendExtensions.Get("observe")));
}

bool Sidecar::checkRateLimit(RequestData& rd) {
  if (rd.profile != nullptr && rd.profile->RateLimit) {
    contracts::RateLimitKey key{rd.profile->Name, RateLimitUser(rd)};
    if (rate_limiter_->IsExceed(time_->Now(), key, *rd.analysis)) {
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Msg("processRequest::rate_limit exceeded");
      rd.RecordGQLError(RateLimitExceedsError());
      return true;
    }
  }
  rd.Step("check rate limit credits");
  return false;
}

void Sidecar::validate(RequestData& rd, const gql::gqltypes::Request& request) {
  const libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
  // Outcomes are kept for the engine's own validator, under the rules it
  // validated with.
  // The kind is final: comparing types is all a cast needs to do.
  static_assert(std::is_final_v<validator::Validator>);
  const RequestValidator* given = validator_.get();
  const auto* own = given != nullptr && typeid(*given) == typeid(validator::Validator)
                        ? static_cast<const validator::Validator*>(given)
                        : nullptr;
  gql::gqltypes::ConstErrorRef err;
  if (own == nullptr) {
    // A walk that fails by itself throws: a fault of the request.
    err = validator_->Validate(*rd.info->Schema->Def, *rd.queryDoc, variables);
  } else {
    const std::shared_ptr<const ValidatorRules> rules = own->Rules();
    LastChecks& last = LastChecksOfThread();
    if (rules == nullptr || !last.Validated(rd, rules, err)) {
      thread_local std::vector<std::string_view> read;
      read.clear();
      err = own->ValidateWith(rules, *rd.info->Schema->Def, *rd.queryDoc, variables, &read);
      if (rules != nullptr) last.KeepValidated(rd, rules, err, read);
    }
  }
  if (err) {
    libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Str("error", err->Text()).Msg("processRequest:validate");
    rd.RecordGQLError(std::move(err));
  }
  rd.Step("validation");
}

void Sidecar::securityChecks(int32_t request_size, RequestData& rd) {
  if (rd.profile == nullptr || !rd.profile->Security) {
    libs::log::Warn(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Msgf("security configuration is not defined for profile '{}'",
              rd.profile ? rd.profile->Name : std::string());
    return;
  }
  const config_service::SecurityProfile& sec = *rd.profile->Security;
  const auto& a = *rd.analysis;
  if (sec.RequireOperationName) {
    if (a.OperationName.empty()) rd.RecordGQLError(NamelessOperationError());
    rd.Step("check operation name");
  }
  struct Limit {
    const std::optional<int32_t>& limit;
    int32_t value;
    gql::gqltypes::ErrorRef (*make)(int32_t, int32_t);
    std::string_view step;  // the timer's step; none when empty
  };
  const Limit limits[] = {
      {sec.MaxRequestSizeBytes, request_size, MaxRequestSizeExceededError, "check request size"},
      {sec.MaxDepth, a.Depth, MaxDepthExceededError, "check max depth"},
      {sec.MaxHeight, a.Height, MaxHeightExceededError, "check max height"},
      {sec.MaxDirectives, a.DirectiveCount, MaxDirectivesCountExceededError, "check max directives"},
      {sec.MaxRootQueries, a.RootLevelQueries, MaxRootQueriesCountExceededError, "check max root queries"},
      {sec.MaxRootMutations, a.RootLevelMutations, MaxRootMutationsCountExceededError, "check max root mutations"},
      {sec.MaxAliases, a.AliasesCount, MaxAliasesExceededError, {}},
  };
  for (const Limit& l : limits) {
    if (!l.limit) continue;
    if (l.value > *l.limit) rd.RecordGQLError(l.make(l.value, *l.limit));
    if (!l.step.empty()) rd.Step(l.step);
  }
  if (sec.RequireFields && !sec.RequireFields->empty()) {
    std::vector<gql::gqltypes::ErrorRef> missing;
    gql::query::query_validator::CheckRequiredFields(a.OperationName, *rd.info->Schema->Def, *rd.queryDoc,
                                                     *sec.RequireFields, "MISSING_REQUIRED_FIELD", missing);
    for (auto& e : missing) rd.RecordGQLError(std::move(e));
    rd.Step("check required fields presence");
  }
}

uint64_t test_hooks::RememberedChecksOfThread() { return LastChecksOfThread().TimesUsed(); }

}  // namespace quorb::sidecar
