// Step "validation": the naming rules of the settings over the document
// and the variables the rules read; a violation is recorded and the
// request goes on (the error's status decides). The engine's own validator
// keeps the plan of its walk of a document in the query cache (Validated),
// under the rules' generation; each request runs the plan's checks of
// variables with its own values.
#ifndef QUORB_SIDECAR_STEPS_VALIDATION_H_
#define QUORB_SIDECAR_STEPS_VALIDATION_H_

#include "gql/query/query_validator/query_validator.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Validation(RequestContext& c);

// The step's walk of the document run ahead, with `along` meeting every
// field of it, where the step would take that walk itself (the engine's
// own validator, rules in force, no outcome kept for the document, no
// debug lines): true when the walk served both, its outcome then kept in
// `c` for the step, which takes it while the document and the rules are
// the same. False: nothing kept, and `along` may have met some fields.
bool ValidateAhead(RequestContext& c, gql::query::query_validator::FieldsAlong& along);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_VALIDATION_H_
