/*
 * Lets the request through when no secret is configured; otherwise VerifyCaller decides, and its
 * error goes to the log while the record takes a fixed one.
 */
#include "sidecar/steps/token.h"

#include <optional>
#include <string_view>

#include "libs/log/log.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

Next Token(RequestContext& c) {
  const std::optional<std::string_view> secret = c.engine.sidecarJwtSecret();
  if (!secret) return Next::kGo;
  if (Error err = VerifyCaller(c.rd, c.engine.Cache(), *secret, c.engine.SecretNumber(), c.engine.Now(c.rd))) {
    libs::log::Error(libs::log::kLimited)
        .Str("trace_id", c.rd.ShortTraceID())
        .Err(err)
        .Msg("processRequest:invalid jwt secret");
    c.rd.RecordGQLError(InvalidJWTTokenError());
    // Stopping skips the rows below, so only the closing steps still run.
    return Next::kStop;
  }
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
