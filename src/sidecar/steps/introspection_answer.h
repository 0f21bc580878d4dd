// Step "introspection answer": a request the introspection check stopped
// is answered here, as the caller's profile says: in full (the schema's
// introspection text), reduced to what the caller's access rules allow, or
// blocked with "introspection is blocked". A reduced answer that cannot be
// made is blocked, never answered in full. It runs once the request side's
// table has ended, and answers into the host's buffer.
#ifndef QUORB_SIDECAR_STEPS_INTROSPECTION_ANSWER_H_
#define QUORB_SIDECAR_STEPS_INTROSPECTION_ANSWER_H_

#include "sidecar/output.h"
#include "sidecar/request_data.h"

namespace quorb::sidecar::steps {

void IntrospectionAnswer(RequestData& rd, Output& out);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_INTROSPECTION_ANSWER_H_
