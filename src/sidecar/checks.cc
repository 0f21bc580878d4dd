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
#include "pkg/astprinter/printer.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"
#include "sidecar/validator/validator.h"

namespace quorb::sidecar {

namespace {

using gql::access::access_ast::AccessDocument;
using gql::query::query_validator::ValidatorRules;

// The key under which the cache is asked whether an outcome's request
// values came before with its key (Store::SeenBefore). An outcome that
// holds values is kept only from the second request that brings them:
// values that change with every request would otherwise fill the cache
// with outcomes no later request uses.
class ValuesKey {
 public:
  // Starting from the outcome's own key keeps the count apart for each outcome: the same values
  // sent with another document make another key.
  ValuesKey(cache::Kind kind, const cache::Key& outcome) : builder_(kind) { builder_.Add(outcome); }
  // A value by its JSON text; none: not given.
  ValuesKey& Add(std::string_view name, const libs::base::JsonValue* value) {
    thread_local std::string text;  // scratch
    text.clear();
    if (value == nullptr) {
      // A bare dash is not JSON, so it cannot be mistaken for a given value. A null is written as
      // null and the string "-" keeps its quotes, so "not given", "null" and "-" make three
      // different keys.
      text = "-";
    } else {
      libs::base::JsonWriter w(text);
      w.Value(*value);
    }
    builder_.Add(name).Add(text);
    return *this;
  }
  cache::Key Done() const { return builder_.Done(); }

 private:
  cache::KeyBuilder builder_;
};

}  // namespace

// Gives one set of rules for all the caller's documents. A single document is returned as it is,
// without a merge, and merged stays untouched. In the other cases the result points into merged,
// so the caller must keep merged alive as long as it uses the returned pointer. The result can be
// null, which checkAccess takes as "no rules".
const AccessDocument* CallerAccessRules(std::span<const AccessDocument* const> docs,
                                        gql::access::access_ast::AccessDocumentPtr& merged) {
  if (docs.size() == 1) return docs.front();
  merged = gql::access::access_parser::MergeAccessDocuments(docs);
  return merged.get();
}

// Tells whether the query text is on the given allow-list. The hash depends on the text alone, so
// it is kept under the text's number and the list is searched anew on each call; one kept hash
// serves whatever list the caller's role brings.
bool Sidecar::isQueryAllowed(RequestData& rd, const cache::TextFacts& text, bool keep,
                             const contracts::TextMap<std::string>& allowed) {
  if (allowed.empty()) return false;
  const std::shared_ptr<const cache::AllowListHash> hashed =
      cache::FindOrMake<cache::AllowListHash>(*cache_, keep, {text.id}, [&] {
        auto made = std::make_shared<cache::AllowListHash>();
        made->text = text.id;
        made->fragments = gql::access::query_hash::OperationsUseFragments(text.text);
        // For a text with fragments the hash is an empty string, which still counts as a value and
        // not as an error. That is why the fragments flag has to be tested before the hash further
        // down.
        made->hash = made->fragments ? std::string() : gql::access::query_hash::HashQueryString(text.text);
        if (!made->hash) {
          made->logged = libs::log::PreparedText(text.text);
          const std::string error = made->hash.error().Text();
          made->error = libs::log::PreparedText(error);
          // Counts the text and the error twice each: a text of 300 bytes with an error of 40
          // gives 680.
          made->prepared_bytes = 2 * (text.text.size() + error.size());  // quoted and bare forms
        }
        return std::shared_ptr<const cache::AllowListHash>(std::move(made));
      });
  if (hashed->fragments) {
    // Read again only for the line that says why it is not listed.
    auto e = libs::log::Error(libs::log::kLimited);
    // With the line not to be written there is no reason to hash the text again, and the answer is
    // the same: not listed.
    if (!e.Enabled()) return false;
    const Expected<std::string> hash = gql::access::query_hash::HashQueryString(text.text);
    if (hash) return allowed.find(*hash) != allowed.end();  // never: a fragment leaves no hash
    e.Str("trace_id", rd.ShortTraceID()).Err(hash.error()).Str("query", text.text).Msg("HashQueryString");
    return false;
  }
  if (!hashed->hash) {
    // Uses the text and error prepared when the hash was made, so a repeated bad query does not
    // have them prepared again.
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", rd.ShortTraceID())
        .Err(hashed->hash.error(), hashed->error)
        .Str("query", hashed->logged)
        .Msg("HashQueryString");
    return false;
  }
  return allowed.find(*hashed->hash) != allowed.end();
}

// Applies the caller's access rules to the query document and its variables. Returns true only
// when the request is refused as a whole: an allow-list is set, the query is not on it and no
// rules exist to filter by. Pruned fields and bad input values are recorded as errors on rd, yet
// the result is false and the request goes on with what is left of the document.
bool Sidecar::checkAccess(RequestData& rd, gql::gqltypes::Request& request, ProcessingState& state) {
  const ServiceInfo& info = *rd.info;
  if (!info.Info || !info.Info->Access) return false;
  bool allow_list_set = false;
  if (!rd.accessRoles.empty()) {
    // Only the first role's allow-list is looked at. A listed query skips the filter entirely,
    // whatever the other roles' rules say.
    const auto& allowed = rd.accessRoles.front()->AllowedOperations;
    if (isQueryAllowed(rd, *state.text, state.keep, allowed)) return false;
    allow_list_set = !allowed.empty();
  }
  // Most callers have one or two roles: no allocation for the list then.
  const AccessDocument* inline_docs[4];
  std::vector<const AccessDocument*> more_docs;
  size_t count = 0;
  for (const contracts::AccessRoleInfo* role : rd.accessRoles) {
    // One role with full access is enough to leave the query unfiltered, even after documents of
    // other roles were collected.
    if (role->FullAccess) return false;
    if (!role->AccessDoc) continue;
    if (count < std::size(inline_docs)) {
      inline_docs[count] = role->AccessDoc.get();
    } else {
      // Runs once, for the fifth document: the four held inline are copied first, then the fifth
      // is added. From the sixth on the list is no longer empty and only grows.
      if (more_docs.empty()) more_docs.assign(inline_docs, inline_docs + count);
      more_docs.push_back(role->AccessDoc.get());
    }
    ++count;
  }
  std::span<const AccessDocument* const> docs =
      more_docs.empty() ? std::span<const AccessDocument* const>(inline_docs, count) : more_docs;
  gql::access::access_ast::AccessDocumentPtr merged;
  const AccessDocument* rules = CallerAccessRules(docs, merged);
  if (rules == nullptr) {
    // Without an allow-list and without rules there is nothing to enforce. With a list that did
    // not match, the query has no other way to be permitted and gets an access error with an empty
    // path.
    if (!allow_list_set) return false;
    rd.RecordGQLError(InvalidAccessError(gql::gqltypes::Path()));
    return true;
  }

  state.access_filtering = true;
  // The rules are those of the caller's role names under the snapshot. The
  // filter's debug lines are kept with its outcome and written again.
  const bool keep = cache_->Enabled() && rd.queryDocSource != 0;
  // The probe points at the request's variables and does not hold a copy. It describes them as
  // they came only until the filter below changes them.
  const cache::AccessOutcome::Probe probe{{rd.queryDocSource, info.Generation.Value(), rd.accessRoleNames},
                                          &request.Variables};
  const cache::Key key = keep ? cache::AccessOutcome::KeyOf(probe) : cache::Key{};
  std::shared_ptr<const cache::AccessOutcome> access;
  if (keep) access = cache_->Find<cache::AccessOutcome>(key, probe);
  if (access != nullptr) {
    access->debug.Replay();
    for (const auto& missing : access->missing_input_types) gql::access::access_filter::LogMissingInputType(missing);
    // The outcome holds variables only where the filter changed them.
    if (access->after) request.Variables = *access->after;
  } else {
    auto made = std::make_shared<cache::AccessOutcome>();
    // Has to be copied before the filter runs, as the filter works on the request's variables in
    // place.
    if (keep) made->before = request.Variables;
    libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
    gql::access::access_filter::FilterResult result = [&] {
      // The recording lasts for the body of this lambda, so only the filter's own debug lines end
      // up in the outcome.
      const libs::log::RecordDebugEvents recording(made->debug);
      return gql::access::access_filter::Filter(rules, rd.queryDoc.Edit(*query_), variables);
    }();
    // The messages go in before the paths. The debug line at the end relies on this order to tell
    // the two groups apart by index.
    for (const std::string& message : result.Messages) made->errors.push_back(InvalidInputAccessError(message));
    for (auto& [op, paths] : result.PrunedPaths) {
      // Counts operations, not paths: one operation with three pruned paths and another with none
      // give 1.
      if (!paths.empty()) ++made->operations_pruned;
      for (gql::gqltypes::Path& path : paths) made->errors.push_back(InvalidAccessError(std::move(path)));
    }
    made->messages = std::move(result.Messages);
    made->missing_input_types = std::move(result.MissingInputTypes);
    made->read_variables = keep && result.ReadVariables;
    // An outcome that did not depend on the variables drops them and so fits any later values.
    // Where they were read, the changed variables are stored only if they differ from those that
    // came.
    if (!made->read_variables) {
      made->before.reset();
    } else if (!SameVariables(made->before, request.Variables)) {
      made->after = request.Variables;
    }
    // The document: the one kept for these rules (whatever the variables),
    // or this request's.
    const auto filtered = [&] {
      auto doc = std::make_shared<cache::FilteredDocument>();
      doc->document = probe.filtering.document;
      doc->snapshot = probe.filtering.snapshot;
      doc->roles.assign(rd.accessRoleNames.begin(), rd.accessRoleNames.end());
      doc->filtered = rd.queryDoc.Share();
      auto [printed, err] = pkg::astprinter::PrintString(doc->filtered.get(), nullptr, {pkg::astprinter::WithSpace});
      // If printing fails the printed text stays unset; the filtered document is still usable.
      if (!err) doc->printed = std::move(printed);
      return std::shared_ptr<const cache::FilteredDocument>(std::move(doc));
    };
    // Looked up by the filtering part of the probe, which leaves the variables out. Outcomes for
    // different variables can so share one filtered document.
    made->document = cache::FindOrMake<cache::FilteredDocument>(*cache_, keep, probe.filtering, filtered);
    // An outcome of the variables is kept from their second request on.
    const libs::base::JsonValue* came = made->before ? &*made->before : nullptr;
    // SeenBefore is asked only where the variables were read. Other outcomes are kept from the
    // first request, since their key has no changing values in it.
    if (keep &&
        (!made->read_variables || cache_->SeenBefore(ValuesKey(cache::Kind::kAccess, key).Add({}, came).Done()))) {
      // Found again with the variables as they came.
      cache::AccessOutcome::Probe kept = probe;
      // The request's variables may have been changed by now, so the probe is pointed at the saved
      // copy. The pointer stays good when made is moved below: the move hands over ownership and
      // leaves the object where it is.
      kept.variables = &made->before;
      access = cache_->Insert(key, kept, std::shared_ptr<const cache::AccessOutcome>(std::move(made)));
    } else {
      access = std::move(made);
    }
  }
  // From here on the later checks see the filtered document, for example an operation that lost
  // all its fields.
  if (rd.queryDoc.get() != access->document->filtered.get()) rd.queryDoc = access->document->filtered;
  // The number must change along with the document, because observeDeprecated and validate build
  // their keys from it. Leaving the old one would mix outcomes of the filtered and the unfiltered
  // document. Without a kept document it is 0, which turns keeping off for them too.
  rd.queryDocSource = keep ? access->document->id : 0;
  state.access = access;
  if (auto e = libs::log::Debug(); e.Enabled()) {
    std::vector<std::string> pruned = access->messages;
    // Skips the errors made from messages, which are already in the list. With 2 messages and 3
    // paths there are 5 errors, and indexes 2 to 4 are added as paths.
    for (size_t i = access->messages.size(); i < access->errors.size(); ++i) {
      pruned.push_back(access->errors[i]->Path.String());
    }
    e.Str("trace_id", rd.ShortTraceID()).Strs("pruned", pruned).Int("pruned_count", access->operations_pruned).Msg(
        "checkAccess");
  }
  for (const gql::gqltypes::ConstErrorRef& err : access->errors) rd.RecordGQLError(err);
  return false;
}

// Refuses a document in which no operation selects anything. One operation with a selection is
// enough to pass, while a document without any operation definition counts as empty.
bool Sidecar::checkEmptyOperation(RequestData& rd) {
  const pkg::ast::Document& doc = *rd.queryDoc;
  bool empty = true;
  for (const pkg::ast::Node& node : doc.RootNodes) {
    if (node.Kind != pkg::ast::NodeKindOperationDefinition) continue;
    const auto& op = doc.OperationDefinitions[node.Ref];
    // A negative index means there is no selection set, so it has to be tested before it is used
    // to index the array.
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

// Adds a list of the deprecated fields used by the query to the response record's extensions, if
// the profile asks for it. It records no error and does not stop the request.
void Sidecar::observeDeprecated(RequestData& rd) {
  if (rd.profile == nullptr || !rd.profile->Observe || !rd.profile->Observe->DeprecatedExtension) return;
  // The document's number names it under its schema.
  const bool keep = cache_->Enabled() && rd.queryDocSource != 0;
  const cache::Observed::Probe probe{rd.queryDocSource};
  const cache::Key key = keep ? cache::Observed::KeyOf(probe) : cache::Key{};
  if (keep) {
    if (std::shared_ptr<const cache::Observed> kept = cache_->Find<cache::Observed>(key, probe)) {
      // A kept outcome without JSON says that the document was checked and uses no deprecated
      // field; nothing is added then.
      if (kept->json) rd.appendExtensions.Set("observe", *kept->json);
      return;
    }
  }
  const auto keep_outcome = [&](std::optional<std::string> json) {
    if (!keep) return;
    auto made = std::make_shared<cache::Observed>();
    made->document = probe.document;
    made->json = std::move(json);
    cache_->Insert(key, probe, std::shared_ptr<const cache::Observed>(std::move(made)));
  };
  pkg::pool::Lease<gql::query::query_observer::DeprecatedFieldsChecker> checker(observe_pool_);
  // The checker only reads the documents (the request's may be shared).
  checker->Check(const_cast<pkg::ast::Document*>(rd.info->Schema->Def.get()),
                 const_cast<pkg::ast::Document*>(rd.queryDoc.get()));
  const std::vector<gql::query::query_observer::Deprecated>& found = checker->GetDeprecated();
  if (found.empty()) {
    // The empty result is kept as well, so that a document without deprecated fields is not walked
    // again on each request.
    keep_outcome(std::nullopt);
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
  // Only a list that was written in full is kept. After a failed write the next request with this
  // document tries again.
  if (written) keep_outcome(std::string(*rd.appendExtensions.Get("observe")));
}

// Returns true when the request is over its limit, with the error already recorded. Credits are
// counted for the profile name together with the user, from the finished analysis in rd, so the
// analysis must be there before this call. A profile without a rate limit passes.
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

// Checks the document and variables against the schema and records at most one violation. The
// result is not returned: callers find it among the errors of rd.
void Sidecar::validate(RequestData& rd, const gql::gqltypes::Request& request) {
  const libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
  // Outcomes are kept for the engine's own validator, under the rules it
  // validated with.
  // The kind is final: comparing types is all a cast needs to do.
  static_assert(std::is_final_v<validator::Validator>);
  const RequestValidator* given = validator_.get();
  // The typeid comparison matches the exact type only. As the class is final, no derived validator
  // can be missed by it.
  const auto* own = given != nullptr && typeid(*given) == typeid(validator::Validator)
                        ? static_cast<const validator::Validator*>(given)
                        : nullptr;
  gql::gqltypes::ConstErrorRef err;
  if (own == nullptr) {
    // A walk that fails by itself throws: a fault of the request.
    err = validator_->Validate(*rd.info->Schema->Def, *rd.queryDoc, variables);
  } else {
    // The rules are taken once and held here, so the generation in the key belongs to the same
    // rules that ValidateWith gets.
    const std::shared_ptr<const ValidatorRules> rules = own->Rules();
    // The rules' debug lines are kept with their outcome and written again.
    const bool keep = rules != nullptr && cache_->Enabled() && rd.queryDocSource != 0;
    const cache::Validated::Probe probe{rd.queryDocSource, rules != nullptr ? rules->Generation.Value() : 0,
                                        &request.Variables};
    const cache::Key key = keep ? cache::Validated::KeyOf(probe) : cache::Key{};
    std::shared_ptr<const cache::Validated> kept;
    if (keep) kept = cache_->Find<cache::Validated>(key, probe);
    if (kept != nullptr) {
      kept->debug.Replay();
      err = kept->violation;
    } else {
      thread_local std::vector<std::string_view> read;  // scratch
      read.clear();
      libs::log::DebugEvents debug;
      {
        const libs::log::RecordDebugEvents recording(debug);
        // The names of the variables the rules looked at are collected in read. They decide what
        // the outcome depends on: variables that were not read do not matter to it.
        err = own->ValidateWith(rules, *rd.info->Schema->Def, *rd.queryDoc, variables, &read);
      }
      // An outcome that read no variables is kept at once. One that did is kept only if the same
      // values came before under this key.
      bool values_seen = true;
      if (keep && !read.empty()) {
        ValuesKey values(cache::Kind::kValidated, key);
        for (std::string_view name : read) values.Add(name, variables != nullptr ? variables->Find(name) : nullptr);
        values_seen = cache_->SeenBefore(values.Done());
      }
      if (keep && values_seen) {
        auto made = std::make_shared<cache::Validated>();
        made->debug = std::move(debug);
        made->document = probe.document;
        made->rules = probe.rules;
        // Kept also when there is no violation, so valid documents skip the walk too. It is a
        // copy, since err itself is moved into rd below.
        made->violation = err;
        for (std::string_view name : read) {
          bool seen = false;
          // The same variable may have been read more than once: the names id, first, id give two
          // entries.
          for (const auto& r : made->read) seen = seen || r.first == name;
          if (seen) continue;
          const libs::base::JsonValue* value = variables != nullptr ? variables->Find(name) : nullptr;
          // A variable that was not given is stored as an entry without a value, so that a missing
          // variable and an explicit null stay different.
          made->read.emplace_back(std::string(name), value != nullptr ? std::optional(*value) : std::nullopt);
        }
        cache_->Insert(key, probe, std::shared_ptr<const cache::Validated>(std::move(made)));
      }
    }
  }
  if (err) {
    libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Str("error", err->Text()).Msg("processRequest:validate");
    rd.RecordGQLError(std::move(err));
  }
  rd.Step("validation");
}

// Compares the request with each limit in the profile. It does not stop at the first violation, so
// a request that is too deep and has too many aliases gets both errors. A profile without security
// settings is logged and nothing is checked.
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
    // A reference into the profile, not a copy. The table is therefore only good while the profile
    // lives, which holds within this method.
    const std::optional<int32_t>& limit;
    int32_t value;
    gql::gqltypes::ErrorRef (*make)(int32_t, int32_t);
    std::string_view step;  // the timer's step; none when empty
  };
  // The order of the rows is the order in which errors and timer steps are recorded.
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
    // A limit that is not set is neither checked nor timed. Zero is a set limit: with
    // MaxRootMutations at 0, a single root mutation is an error.
    if (!l.limit) continue;
    // The limit itself is still allowed: with MaxDepth 10 a depth of 10 passes, and 11 records an
    // error made from 11 and 10.
    if (l.value > *l.limit) rd.RecordGQLError(l.make(l.value, *l.limit));
    if (!l.step.empty()) rd.Step(l.step);
  }
  if (sec.RequireFields && !sec.RequireFields->empty()) {
    std::vector<gql::gqltypes::ErrorRef> missing;
    // The errors are gathered in a list first and then moved into rd one by one, so every missing
    // field is reported.
    gql::query::query_validator::CheckRequiredFields(a.OperationName, *rd.info->Schema->Def, *rd.queryDoc,
                                                     *sec.RequireFields, "MISSING_REQUIRED_FIELD", missing);
    for (auto& e : missing) rd.RecordGQLError(std::move(e));
    rd.Step("check required fields presence");
  }
}


}  // namespace quorb::sidecar
