// The request checks after parsing and analysis, in their fixed order:
// access control with the allow-list, the empty operation, the
// deprecated-field observer, the rate limit, the validation rules and the
// security limits of the caller's profile.
#include <iterator>
#include <span>
#include <string>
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

namespace quorb::sidecar {

namespace {

using gql::access::access_ast::AccessDocument;

// The allow-list hash of the query text this thread hashed last, or the
// error that says why it has none. A client sends the same text again and
// again, and its hash never changes: the parse, walk, print and digest are
// paid once per text, not per request. Texts above kMaxRemembered are not
// kept, so each host thread holds at most that much.
const Expected<std::string>& HashQueryText(std::string_view query) {
  constexpr size_t kMaxRemembered = 8 * 1024;
  struct Last {
    bool kept = false;
    std::string query;
    Expected<std::string> hash;
  };
  thread_local Last last;
  if (last.kept && last.query == query) return last.hash;
  last.hash = gql::access::query_hash::HashQueryString(query);
  last.kept = query.size() <= kMaxRemembered;
  if (last.kept) {
    last.query.assign(query);
  } else {
    last.query.clear();
  }
  return last.hash;
}

bool isQueryAllowed(const RequestData& rd, std::string_view query, const contracts::TextMap<std::string>& allowed) {
  if (allowed.empty()) return false;
  const Expected<std::string>& hash = HashQueryText(query);
  if (!hash) {
    libs::log::Error().Str("trace_id", rd.ShortTraceID()).Err(hash.error()).Str("query", query).Msg("HashQueryString");
    return false;
  }
  return allowed.find(*hash) != allowed.end();
}

}  // namespace

const AccessDocument* CallerAccessRules(std::span<const AccessDocument* const> docs,
                                        gql::access::access_ast::AccessDocumentPtr& merged) {
  if (docs.size() == 1) return docs.front();
  merged = gql::access::access_parser::MergeAccessDocuments(docs);
  return merged.get();
}

bool Sidecar::checkAccess(RequestData& rd, gql::gqltypes::Request& request, bool& filtering) {
  const ServiceInfo& info = *rd.info;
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

  filtering = true;
  libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
  gql::access::access_filter::FilterResult result = gql::access::access_filter::Filter(rules, *rd.queryDoc, variables);

  std::vector<gql::gqltypes::ConstErrorRef> path_errors;
  int64_t operations_pruned = 0;
  for (auto& [key, paths] : result.PrunedPaths) {
    if (!paths.empty()) ++operations_pruned;
    for (gql::gqltypes::Path& path : paths) path_errors.push_back(InvalidAccessError(std::move(path)));
  }
  if (auto e = libs::log::Debug(); e.Enabled()) {
    std::vector<std::string> pruned = result.Messages;
    for (const auto& err : path_errors) pruned.push_back(err->Path.String());
    e.Str("trace_id", rd.ShortTraceID()).Strs("pruned", pruned).Int("pruned_count", operations_pruned).Msg("checkAccess");
  }
  for (const std::string& message : result.Messages) rd.RecordGQLError(InvalidInputAccessError(message));
  for (auto& err : path_errors) rd.RecordGQLError(std::move(err));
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
  pkg::pool::Lease<gql::query::query_observer::DeprecatedFieldsChecker> checker(observe_pool_);
  // The checker only reads the documents.
  checker->Check(const_cast<pkg::ast::Document*>(rd.info->Schema->Def.get()), rd.queryDoc.get());
  const std::vector<gql::query::query_observer::Deprecated>& found = checker->GetDeprecated();
  if (found.empty()) return;
  // Written straight into the record's extensions.
  rd.appendExtensions.SetWritten("observe", [&](std::string& json) {
    libs::base::JsonWriter w(json);
    w.BeginArray();
    for (const gql::query::query_observer::Deprecated& d : found) {
      // Members in ascending order of their names.
      w.BeginObject().Key("field").String(d.Field).Key("message").String("field is deprecated").Key("type").String(d.Type);
      w.EndObject();
    }
    w.EndArray();
    if (!w.Err()) return true;
    libs::log::Error().Str("trace_id", rd.ShortTraceID()).Str("error", w.Err().Text()).Msg(
        "observeDeprecated : deprecated list marshalling");
    return false;
  });
}

bool Sidecar::checkRateLimit(RequestData& rd) {
  if (rd.profile != nullptr && rd.profile->RateLimit) {
    contracts::RateLimitKey key{rd.profile->Name, RateLimitUser(rd)};
    if (rate_limiter_->IsExceed(time_->Now(), key, *rd.analysis)) {
      libs::log::Error().Str("trace_id", rd.ShortTraceID()).Msg("processRequest::rate_limit exceeded");
      rd.RecordGQLError(RateLimitExceedsError());
      return true;
    }
  }
  rd.Step("check rate limit credits");
  return false;
}

void Sidecar::validate(RequestData& rd, const gql::gqltypes::Request& request) {
  const libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
  // A walk that fails by itself throws: a fault of the request.
  if (gql::gqltypes::ConstErrorRef err = validator_->Validate(*rd.info->Schema->Def, *rd.queryDoc, variables)) {
    libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Str("error", err->Text()).Msg("processRequest:validate");
    rd.RecordGQLError(std::move(err));
  }
  rd.Step("validation");
}

void Sidecar::securityChecks(int32_t request_size, RequestData& rd) {
  if (rd.profile == nullptr || !rd.profile->Security) {
    libs::log::Warn().Str("trace_id", rd.ShortTraceID()).Msgf(
        "security configuration is not defined for profile '{}'", rd.profile ? rd.profile->Name : std::string());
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
    const char* step;
  };
  const Limit limits[] = {
      {sec.MaxRequestSizeBytes, request_size, MaxRequestSizeExceededError, "check request size"},
      {sec.MaxDepth, a.Depth, MaxDepthExceededError, "check max depth"},
      {sec.MaxHeight, a.Height, MaxHeightExceededError, "check max height"},
      {sec.MaxDirectives, a.DirectiveCount, MaxDirectivesCountExceededError, "check max directives"},
      {sec.MaxRootQueries, a.RootLevelQueries, MaxRootQueriesCountExceededError, "check max root queries"},
      {sec.MaxRootMutations, a.RootLevelMutations, MaxRootMutationsCountExceededError, "check max root mutations"},
      {sec.MaxAliases, a.AliasesCount, MaxAliasesExceededError, nullptr},
  };
  for (const Limit& l : limits) {
    if (!l.limit) continue;
    if (l.value > *l.limit) rd.RecordGQLError(l.make(l.value, *l.limit));
    if (l.step != nullptr) rd.Step(l.step);
  }
  if (sec.RequireFields && !sec.RequireFields->empty()) {
    std::vector<gql::gqltypes::ErrorRef> missing;
    gql::query::query_validator::CheckRequiredFields(a.OperationName, *rd.info->Schema->Def, *rd.queryDoc,
                                                     *sec.RequireFields, "MISSING_REQUIRED_FIELD", missing);
    for (auto& e : missing) rd.RecordGQLError(std::move(e));
    rd.Step("check required fields presence");
  }
}

}  // namespace quorb::sidecar
