// Step "observer": with the profile's deprecated-field extension on, the
// deprecated fields the document uses go into the "observe" extension (the
// query cache's Observed keeps the list, or that there is none, for the
// document). The request always goes on.
#ifndef QUORB_SIDECAR_STEPS_OBSERVER_H_
#define QUORB_SIDECAR_STEPS_OBSERVER_H_

#include <span>
#include <string>

#include "gql/query/query_observer/query_observer.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Observer(RequestContext& c);

// Appends the "observe" extension's value for the deprecated fields
// `found` (in the order found) to `json`: an array of objects with the
// members "field", "message" and "type", in that order, written as the
// library's JSON writer writes them.
void AppendObserved(std::string& json, std::span<const gql::query::query_observer::Deprecated> found);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_OBSERVER_H_
