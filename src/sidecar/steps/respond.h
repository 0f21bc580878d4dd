// Step "respond": the one path by which the engine hands a body to the
// host, for an answer made on the request side (blocked, status documents)
// and for the upstream's answer once the response side's steps ran. The
// recorded errors go into the body's "errors" and, when the settings turn
// extensions output on, the record's extensions block (with the request's
// trace id and status) into its "extensions"; the extensions the settings
// hide are cut out; the result is written once into the host's buffer and
// the record's `ResponseSize` is its length. An analytics-only record's
// body goes out as it came.
#ifndef QUORB_SIDECAR_STEPS_RESPOND_H_
#define QUORB_SIDECAR_STEPS_RESPOND_H_

#include <string_view>

#include "sidecar/output.h"
#include "sidecar/request_data.h"

namespace quorb::sidecar::steps {

// Answers with `body` into `out`.
void Respond(RequestData& rd, Output& out, std::string_view body);
// The same into an answer under way: `body` is its text (changed there in
// place) or a text outside it (which replaces it).
void Respond(RequestData& rd, Answer& answer, std::string_view body);

// The status document the boundary returns beside a request:
// {"status":"<status>"} answered as above.
void RespondStatus(RequestData& rd, Output& out, std::string_view status);

// Hands `bytes` to the host as they are and sets the record's
// `ResponseSize` to their length (0, with an error logged, when the output
// could not take them).
void WriteAnswer(RequestData& rd, Output& out, std::string_view bytes);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_RESPOND_H_
