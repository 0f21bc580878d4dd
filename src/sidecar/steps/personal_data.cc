#include "sidecar/steps/personal_data.h"

#include <cstdint>

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next PersonalData(ResponseContext& c) {
  c.rd.QueryData.ResponseSize = static_cast<int32_t>(c.current.size());
  c.engine.checkPII(c.rd, c.current);
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
