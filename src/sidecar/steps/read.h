// Step "read": the request's size and operation name into the analytics
// row.
#ifndef QUORB_SIDECAR_STEPS_READ_H_
#define QUORB_SIDECAR_STEPS_READ_H_

#include <cstdint>
#include <string_view>

#include "gql/gqltypes/request.h"
#include "sidecar/request_data.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

// Works out and stores the request size (the record's when already set,
// else the bytes of the operation name and query plus the number of
// variables: entries, not bytes) and the operation name, logging `message`
// at debug level with the query and the size.
int32_t ReadRequest(RequestData& rd, const gql::gqltypes::Request& request, std::string_view message);

// ReadRequest into the context's `size`; always goes on.
Next Read(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_READ_H_
