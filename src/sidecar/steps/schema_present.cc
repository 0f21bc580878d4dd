/*
 * Stops a request that has no schema; CheckLimits, for one, dereferences `info->Schema` without
 * testing it.
 */
#include "sidecar/steps/schema_present.h"

namespace quorb::sidecar::steps {

Next SchemaPresent(RequestContext& c) {
  if (c.rd.info->Schema) return Next::kGo;
  c.rd.RecordException("MISSING_SCHEMA", {}, false);
  return Next::kStop;
}

}  // namespace quorb::sidecar::steps
