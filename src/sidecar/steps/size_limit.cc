#include "sidecar/steps/size_limit.h"

#include <utility>

#include "sidecar/process_response.h"

namespace quorb::sidecar::steps {

Next SizeLimit(ResponseContext& c) {
  gql::gqltypes::ErrorRef err = checkSizeConstraints(c.rd.profile, c.current.size());
  if (!err) return Next::kGo;
  c.refused = err->Message;
  c.rd.RecordGQLError(std::move(err));
  return Next::kStop;
}

}  // namespace quorb::sidecar::steps
