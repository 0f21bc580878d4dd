// Claims of the tokens the library reads.
//
// `CustomClaims` is the claim set of the service token (and of callers'
// tokens where a whole claim set is wanted): the registered JWT claims plus
// the agent's own ones. It is a plain value; reading one from several
// threads is safe.
#ifndef QUORB_LIBS_JWTLIB_CLAIMS_H_
#define QUORB_LIBS_JWTLIB_CLAIMS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::jwtlib {

// The registered claims. Times are seconds since the Unix epoch; they may
// carry a fraction, which the checks ignore.
struct StandardClaims {
  std::vector<std::string> Audience;  // "aud": one text or a list of texts
  std::optional<double> ExpiresAt;    // "exp"
  std::string Id;                     // "jti"
  std::optional<double> IssuedAt;     // "iat"
  std::string Issuer;                 // "iss"
  std::optional<double> NotBefore;    // "nbf"
  std::string Subject;                // "sub"
};

struct CustomClaims {
  // Present only when the token carries at least one registered claim.
  std::optional<StandardClaims> Standard;
  std::string UserProfile;             // "user_profile": profile name
  std::vector<std::string> UserRoles;  // "user_roles": role names
  int64_t UserID = 0;                  // "user_id": for the service token, the service id
  std::string UserName;                // "user_name": organisation/service[/label] for the service token
  int64_t OrgID = 0;                   // "org_id": organisation id
  std::string Token;                   // "token": token id, a UUID in its lower-case 36-character form
  std::string TokenType;               // "tokenType": kind of token
  std::string EncryptionKey;           // "encryption_key": base64 key for reading the settings from cloud storage

  // The time checks of the registered claims at `now`: "exp", then "iat",
  // then "nbf"; when several fail, the last one's error is returned
  // ("Token is expired", "Token used before issued", "Token is not valid
  // yet"). Absent claims pass.
  Error Valid(std::chrono::system_clock::time_point now) const;

  // Each check passes when the claim is absent and not `required`.
  bool VerifyAudience(std::string_view cmp, bool required) const;
  bool VerifyExpiresAt(std::chrono::system_clock::time_point now, bool required) const;
  bool VerifyIssuedAt(std::chrono::system_clock::time_point now, bool required) const;
  bool VerifyIssuer(std::string_view cmp, bool required) const;
  bool VerifyNotBefore(std::chrono::system_clock::time_point now, bool required) const;
};

// Fills claims from a decoded token payload. Unknown members are ignored,
// null leaves a field as it is; a member of the wrong kind (or a "token"
// that is no UUID) fails with a text naming the claim.
Expected<CustomClaims> DecodeClaims(const base::JsonValue& payload);

// Writes the claims as a JSON object, leaving out every member that is
// empty (zero, empty text or list, absent time).
void WriteJson(base::JsonWriter& w, const CustomClaims& claims);

}  // namespace quorb::libs::jwtlib

#endif  // QUORB_LIBS_JWTLIB_CLAIMS_H_
