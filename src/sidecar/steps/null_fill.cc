#include "sidecar/steps/null_fill.h"

#include "gql/schema/schema_builder/schema_builder.h"
#include "sidecar/process_response.h"

namespace quorb::sidecar::steps {

Next NullFill(ResponseContext& c) {
  const contracts::ServiceInfo& info = *c.rd.info;
  if (c.rd.analysis && info.Schema &&
      FillNullsInto(c.body, c.rd.analysis->OperationTypeName, c.rd.Errors.errors, *info.Schema->Doc, c.answer)) {
    c.current = c.answer.Text();
  }
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
