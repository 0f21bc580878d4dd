/*
 * Measures and scans the response body, returning kGo on every path, so a match marks the request
 * without holding back the answer.
 */
#include "sidecar/steps/personal_data.h"

#include <cstdint>

#include "sidecar/contracts/profile.h"
#include "sidecar/request_errors.h"
#include "sidecar/validator/pii.h"

namespace quorb::sidecar::steps {

Next PersonalData(ResponseContext& c) {
  RequestData& rd = c.rd;
  // Set before the early returns, so rows without patterns get a size too.
  rd.QueryData.ResponseSize = static_cast<int32_t>(c.current.size());
  if (rd.profile == nullptr || !rd.profile->Security || rd.profile->Security->Pii.empty()) return Next::kGo;
  if (!validator::CheckPIIWithPatternMatcher(c.current, rd.profile->Security->Pii.Items())) return Next::kGo;
  rd.QueryData.Tags.push_back("pii");
  rd.RecordGQLError(PiiViolationError());
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
