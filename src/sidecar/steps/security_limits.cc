/*
 * Compares the request's size and the measures in `rd.analysis` with the profile's optional
 * limits, and records an error on the request for each excess. No failed check ends the others, so
 * one request can collect several errors, in the order the checks run. The analysis must be set
 * before this step, as must the schema and the parsed document when fields are required.
 */
#include "sidecar/steps/security_limits.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_service/config.h"
#include "gql/query/query_validator/required_fields.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

namespace {

void CheckLimits(int32_t request_size, RequestData& rd) {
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
    // Refers into the profile's security section, which outlives this local table.
    const std::optional<int32_t>& limit;
    int32_t value;
    gql::gqltypes::ErrorRef (*make)(int32_t, int32_t);
    std::string_view step;  // the timer's step; none when empty
  };
  // The order of the rows is the order in which errors are recorded.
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
    // An unset limit is skipped, its timer step included; a limit of 0 is set and still applies.
    if (!l.limit) continue;
    // Reaching the limit is allowed: with a limit of 3, depth 3 passes and depth 4 is recorded.
    if (l.value > *l.limit) rd.RecordGQLError(l.make(l.value, *l.limit));
    if (!l.step.empty()) rd.Step(l.step);
  }
  if (sec.RequireFields && !sec.RequireFields->empty()) {
    std::vector<gql::gqltypes::ErrorRef> missing;
    gql::query::query_validator::CheckRequiredFields(a.OperationName, *rd.info->Schema->Def, *rd.queryDoc,
                                                     *sec.RequireFields, "MISSING_REQUIRED_FIELD", missing);
    // Errors are gathered first and then recorded one by one, so each missing-field error counts
    // on its own.
    for (auto& e : missing) rd.RecordGQLError(std::move(e));
    rd.Step("check required fields presence");
  }
}

}  // namespace

Next SecurityLimits(RequestContext& c) {
  CheckLimits(c.size, c.rd);
  libs::log::Debug().Str("trace_id", c.rd.ShortTraceID()).Msg("processRequest:securityChecks");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
