// The service's identity as the service token names it, written into every
// analytics record.
#ifndef QUORB_SIDECAR_CONTRACTS_SERVICE_DATA_H_
#define QUORB_SIDECAR_CONTRACTS_SERVICE_DATA_H_

#include <cstdint>
#include <string>

#include "libs/jwtlib/claims.h"

namespace quorb::sidecar::contracts {

struct ServiceData {
  int64_t ServiceID = 0;
  int64_t OrgID = 0;
  std::string ServiceName;
  std::string OrgName;
  std::string Label;
  friend bool operator==(const ServiceData&, const ServiceData&) = default;
};

// The service id is the claims' user id. The user name split at "/" gives
// organisation and service (two parts) or organisation, service and label
// (three parts); any other count leaves the whole user name as the service
// name. No claims give an empty record. The claims do not change after
// creation, so callers work this out once per service token.
ServiceData ServiceDataFromTokenClaims(const libs::jwtlib::CustomClaims* claims);

}  // namespace quorb::sidecar::contracts

#endif  // QUORB_SIDECAR_CONTRACTS_SERVICE_DATA_H_
