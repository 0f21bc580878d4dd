// Step "size limit": a body above the profile's response size limit is
// refused: the request is answered as blocked with the size error. Its
// timer step is taken either way.
#ifndef QUORB_SIDECAR_STEPS_SIZE_LIMIT_H_
#define QUORB_SIDECAR_STEPS_SIZE_LIMIT_H_

#include <cstdint>

#include "gql/gqltypes/gql_error.h"
#include "sidecar/contracts/service_info.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next SizeLimit(ResponseContext& c);

// The response-size error of `profile` for a body of `length` bytes, or
// null when the profile sets no limit or the body is within it (a body of
// exactly the limit passes). Sizes are compared in 64 bits.
gql::gqltypes::ErrorRef checkSizeConstraints(const contracts::Profile* profile, uint64_t length);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_SIZE_LIMIT_H_
