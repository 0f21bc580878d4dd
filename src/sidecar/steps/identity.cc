/*
 * Looks up the caller's plan first, then resolves profile, roles and user id, and hands the result
 * to the cache last, so a stop on an error keeps no plan.
 */
#include "sidecar/steps/identity.h"

#include "libs/log/log.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

Next Identity(RequestContext& c) {
  RequestData& rd = c.rd;
  cache::QueryCache& cache = c.engine.Cache();
  // With a secret the token step looked the caller's products up.
  const uint64_t secret = c.engine.sidecarJwtSecret() ? c.engine.SecretNumber() : 0;
  if (secret == 0) FindCallerPlan(rd, cache, 0);
  if (Error err = setProfileAndRoles(rd, cache)) {
    // These three errors let the request go on, so the profile may still be null below.
    if (!err.Is(ErrConfigurationNotFound) && !err.Is(ErrProfileNotFound) && !err.Is(ErrRoleNotFound)) {
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Err(err)
          .Msg("processRequest:getProfile");
      rd.RecordException("MISSING_PROFILE", err, false);
      return Next::kStop;
    }
  }
  if (rd.profile != nullptr) rd.QueryData.Profile = rd.profile->Name;
  // The names the caller claimed, even unknown ones: "ghost" is recorded as "ghost" though the
  // anonymous roles apply.
  rd.QueryData.Roles = rd.accessRoleNames;
  rd.QueryData.UserID = getUserID(rd, cache);
  KeepCallerPlan(rd, cache, secret);
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("profile", rd.QueryData.Profile)
      .Strs("roles", rd.QueryData.Roles)
      .Msg("processRequest:profile");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
