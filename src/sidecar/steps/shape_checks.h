// The checks every document of one input shape shares for one list of role
// names (cache::ShapeChecks): looked up for a new text at the access
// filter's step, they serve the access filter, the deprecated-field
// observer and the naming rules while the request's document stays as
// parsed; the naming rules' step keeps those a request of a shape seen
// before made.
#ifndef QUORB_SIDECAR_STEPS_SHAPE_CHECKS_H_
#define QUORB_SIDECAR_STEPS_SHAPE_CHECKS_H_

#include "gql/access/access_filter/access_filter.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

// Looks the request's ShapeChecks up, for a new text (no product is kept by
// its document's number) whose parse has a print with a plan of one
// operation. Found with a plan of the naming rules, the plan is run at once
// with the request's own literals and variables: its outcome waits in
// `c.validated_ahead` for the naming rules' step. Not found for a shape
// seen before: the request makes them (`c.shape_key`), starting with the
// naming rules' plan.
void FindShapeChecks(RequestContext& c);

// Whether the found checks say the access filter leaves the document whole
// with nothing to say but its warnings of input types without a block,
// for `rules`; those warnings are written when it does.
bool ShapeFiltersWhole(const RequestContext& c, const gql::access::access_ast::AccessDocument* rules);

// Notes what the access filter did to the document (it ran on its own):
// whether it left it whole with nothing to say.
void NoteShapeFilter(RequestContext& c, const gql::access::access_ast::AccessDocument* rules,
                     const gql::access::access_filter::FilterResult& result);

// The found checks, while they serve the request's document; else null.
const cache::ShapeChecks* ShapeChecksServing(const RequestContext& c);

// Whether the request's naming rules' outcome waits in `c.validated_ahead`
// from the checks' plan.
bool ShapeValidated(const RequestContext& c);

// Keeps the ShapeChecks the request made, when its document stayed as
// parsed.
void KeepShapeChecks(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_SHAPE_CHECKS_H_
