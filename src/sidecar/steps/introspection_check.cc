/*
 * Marks an introspection request in the record before stopping; any other request passes with its
 * record untouched.
 */
#include "sidecar/steps/introspection_check.h"

namespace quorb::sidecar::steps {

Next IntrospectionCheck(RequestContext& c) {
  if (!c.text->introspection) return Next::kGo;
  c.rd.QueryData.OperationType = "QUERY";
  c.rd.isIntrospection = true;
  return Next::kStop;
}

}  // namespace quorb::sidecar::steps
