#include "sidecar/steps/parse.h"

#include <utility>

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next Parse(RequestContext& c) {
  if (gql::gqltypes::ConstErrorRef err = c.engine.parseRequest(c.rd, c.request, *c.text, c.keep, c.parsed)) {
    c.rd.RecordGQLError(std::move(err));
    return Next::kStop;
  }
  if (c.parsed->printed) {
    c.query_input = *c.parsed->printed;
    c.input_printed = true;
  }
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
