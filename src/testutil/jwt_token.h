// Test helper: signed JSON Web Tokens, made the way a gateway's identity
// provider makes them.
#ifndef QUORB_TESTUTIL_JWT_TOKEN_H_
#define QUORB_TESTUTIL_JWT_TOKEN_H_

#include <string>
#include <string_view>

namespace quorb::testutil {

// Base64url without padding.
std::string Base64Url(std::string_view bytes);

// A token with the header {"alg":<alg>,"typ":"JWT"} (just {"typ":"JWT"}
// for an empty `alg`) and the claims JSON, signed with HMAC under `key`
// for HS256, HS384 and HS512; any other algorithm gets the signature "sig".
std::string MakeToken(std::string_view alg, std::string_view claims, std::string_view key);

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_JWT_TOKEN_H_
