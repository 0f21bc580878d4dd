// Step "token": with a token secret configured, the caller's token must
// verify (engine_internal.h VerifyCaller: the signature once per token, the
// time claims every time); a token that does not is refused with "invalid
// jwt secret".
#ifndef QUORB_SIDECAR_STEPS_TOKEN_H_
#define QUORB_SIDECAR_STEPS_TOKEN_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Token(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_TOKEN_H_
