/*
 * Measures the body as the steps above left it, not as the upstream sent it; on excess the error's
 * text goes into the context for the answer and the error itself onto the record.
 */
#include "sidecar/steps/size_limit.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "sidecar/contracts/profile.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

gql::gqltypes::ErrorRef checkSizeConstraints(const contracts::Profile* profile, uint64_t length) {
  if (profile == nullptr || !profile->Security || !profile->Security->MaxResponseSizeBytes) return nullptr;
  const int32_t max = *profile->Security->MaxResponseSizeBytes;
  // Lengths are capped at INT64_MAX before the cast: a larger one would turn negative and pass any
  // limit.
  if (static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX)) <= max) return nullptr;
  return MaxResponseSizeExceededError(static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX)), max);
}

Next SizeLimit(ResponseContext& c) {
  gql::gqltypes::ErrorRef err = checkSizeConstraints(c.rd.profile, c.current.size());
  if (!err) return Next::kGo;
  // Copied before the move below, after which `err` may no longer hold the error.
  c.refused = err->Message;
  c.rd.RecordGQLError(std::move(err));
  return Next::kStop;
}

}  // namespace quorb::sidecar::steps
