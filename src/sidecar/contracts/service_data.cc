/*
 * Derives a service's identity from token claims, copying the text so that the result does not
 * depend on the claims' lifetime.
 */
#include "sidecar/contracts/service_data.h"

#include <string_view>
#include <vector>

namespace quorb::sidecar::contracts {

ServiceData ServiceDataFromTokenClaims(const libs::jwtlib::CustomClaims* claims) {
  ServiceData out;
  if (claims == nullptr) return out;
  out.ServiceID = claims->UserID;
  out.OrgID = claims->OrgID;
  std::string_view name = claims->UserName;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // A fourth part already rules out a split, so "a/b/c/d/e" stops at "d".
    if (slash == std::string_view::npos || parts.size() > 3) break;
    start = slash + 1;
  }
  // Empty parts count too: "acme/" gives organisation "acme" and an empty service name.
  if (parts.size() == 2 || parts.size() == 3) {
    out.OrgName = parts[0];
    out.ServiceName = parts[1];
    if (parts.size() == 3) out.Label = parts[2];
  } else {
    out.ServiceName = claims->UserName;
  }
  return out;
}

}  // namespace quorb::sidecar::contracts
