// A profile and an access role of the settings snapshot (`ServiceInfo`),
// as the request engine reads them: the snapshot's maps hold them by name.
// Immutable once published, like the snapshot; any thread may read them.
#ifndef QUORB_SIDECAR_CONTRACTS_PROFILE_H_
#define QUORB_SIDECAR_CONTRACTS_PROFILE_H_

#include <memory>
#include <optional>
#include <string>

#include "config_service/config.h"
#include "gql/access/access_ast/access_ast.h"
#include "sidecar/contracts/service_info.h"

namespace quorb::sidecar::contracts {

// The sections of the settings document that carry a profile of one name:
// each is that section's profile of this name, or none when the section has
// no profile of this name.
struct Profile {
  std::string Name;
  std::optional<config_service::SecurityProfile> Security;
  std::optional<config_service::AccessProfile> Access;
  std::optional<config_service::RateLimitProfile> RateLimit;  // present when the profile is rate limited
  std::optional<config_service::ObserveProfile> Observe;
};

// One access role, ready for requests.
struct AccessRoleInfo {
  bool FullAccess = false;
  // The role's parsed access rules; null when the role has no access text.
  // Shared by every request; merging makes a new document.
  std::shared_ptr<const AccessDocument> AccessDoc;
  // Allow-list hash (32 lower-case hexadecimal digits) -> operation text.
  TextMap<std::string> AllowedOperations;
};

}  // namespace quorb::sidecar::contracts

#endif  // QUORB_SIDECAR_CONTRACTS_PROFILE_H_
