#include "sidecar/steps/text.h"

#include "sidecar/engine.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

Next Text(RequestContext& c) {
  c.text = c.engine.textFacts(c.request.Query, c.keep);
  if (!c.text->balanced) {
    c.rd.QueryData.QueryInput = c.request.Query;
    c.rd.RecordGQLError(RequestParseError());
    return Next::kStop;
  }
  c.query_input = c.text->pruned;
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
