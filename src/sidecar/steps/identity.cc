#include "sidecar/steps/identity.h"

#include "libs/log/log.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

Next Identity(RequestContext& c) {
  RequestData& rd = c.rd;
  if (Error err = setProfileAndRoles(rd, c.engine.Cache())) {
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
  rd.QueryData.Roles = rd.accessRoleNames;
  rd.QueryData.UserID = getUserID(rd, c.engine.Cache());
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("profile", rd.QueryData.Profile)
      .Strs("roles", rd.QueryData.Roles)
      .Msg("processRequest:profile");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
