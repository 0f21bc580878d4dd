// JSON Web Tokens as the agent reads them.
//
// Three uses: the service token's claims, read at start-up without
// verification (`ParseUnverified`); the caller's bearer token taken from a
// request's headers (`ReadTokenFromHeader`); and one claim of a caller's
// token at a path of claim names, with or without a signature check
// (`ReadTokenContent`).
//
// Verification accepts only HMAC signatures (HS256, HS384, HS512) made with
// the configured secret, compared in constant time; "none" and every other
// algorithm never verify, and neither does an empty secret. The HMAC is the
// crypto library's own: its contexts are keyed with a secret once and
// copied once per thread (see PrepareSecret); a copy of the secret is kept
// with them and wiped when they are freed.
//
// All functions may run on any number of threads.
#ifndef QUORB_LIBS_JWTLIB_JWTLIB_H_
#define QUORB_LIBS_JWTLIB_JWTLIB_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/header.h"
#include "libs/jwtlib/claims.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::jwtlib {

// Never destroyed: host threads may still meet them while the host exits.
inline const Error& ErrInvalidToken = *new Error(pkgerrors::New("invalid token"));
inline const Error& ErrInvalidAccess = *new Error(pkgerrors::New("invalid access"));

// The claims of a token, read without checking its signature or its time
// claims. A token that cannot be decoded fails: "token contains an invalid
// number of segments", or a "token is malformed: ..." text naming the part
// and fault.
Expected<CustomClaims> ParseUnverified(std::string_view token);

// Prepares verification under `secret` ahead of the first token: the
// crypto library's HMAC is looked up and keyed with the secret once, so that
// the first token verified costs no more than later ones. An instance calls
// it when it is made; verification works without it.
void PrepareSecret(std::string_view secret);

// The bearer token of a request: the first "Authorization" value (name
// matched without regard to case; empty when absent) with every "Bearer "
// removed wherever it stands.
std::string ReadTokenFromHeader(const base::Header& headers);
// The same into `out`, whose storage is reused.
void ReadTokenFromHeaderInto(const base::Header& headers, std::string& out);
// The token of the "Authorization" value `authorization` into `out`.
void ReadBearerTokenInto(std::string_view authorization, std::string& out);

// A claim value: a text, or a list of texts.
using ClaimValue = std::variant<std::string, std::vector<std::string>>;

struct TokenContent {
  // The claim found: a text; a list with each element as text (a text
  // unchanged, a number in its shortest general form, true/false, null as
  // "<nil>", a nested list or object as compact JSON); the empty text when
  // the claim is missing or the token cannot be decoded. Absent only when
  // the claim is of another kind, `Err` then being "unsupported data type
  // T" with T one of "float64", "bool", "map[string]interface {}".
  std::optional<ClaimValue> Value;
  // The outcome of decoding and, with a secret, verification; replaced by
  // the unsupported-kind failure when `Value` is absent.
  Error Err;
};

// Reads the claim at `path` (a claim name, then names of members of nested
// claim objects; an empty path finds nothing) from `token`.
//
// With a secret, the token must be signed with HMAC-SHA256/384/512 under
// that secret and its time claims must hold at `now`: "exp" (the second of
// expiry is already too late), "iat" and "nbf" (usable from that second
// on); a present time claim that is not a number fails its check. Failures:
// the decoding texts of `ParseUnverified`, "signing method (alg) is
// unspecified.", "'none' signature type is not allowed", "signing method
// (alg) is unavailable." (any algorithm but the three), "key is invalid"
// (empty secret), "Token is expired", "Token used before issued", "Token
// is not valid yet" (the last failing of exp, iat, nbf), "signature is
// invalid" (which replaces a time failure). The value is read whenever the
// token could be decoded, verified or not: a caller that needs a verified
// value tests `Err` first.
//
// Without a secret (std::nullopt) the claims are read with no verification
// at all and only a decoding failure is reported.
TokenContent ReadTokenContent(std::string_view token, const std::vector<std::string>& path,
                              std::optional<std::string_view> secret);
TokenContent ReadTokenContent(std::string_view token, const std::vector<std::string>& path,
                              std::optional<std::string_view> secret, std::chrono::system_clock::time_point now);

// A token decoded once, for verifying it and reading several of its claims
// without decoding it again (what ReadTokenContent does in one call). It
// keeps its own copy of the token; copies share the decoded parts, which
// never change, so a decoded token may be kept and shared by any number of
// threads. Verification splits in two for a keeper: what depends on the
// token and the secret alone (VerifySignature), and the time claims, read
// when the token was decoded and checked at each use (VerifyTimes).
class ParsedToken {
 public:
  ParsedToken() : ParsedToken(std::string_view()) {}
  explicit ParsedToken(std::string_view token);

  // Whether the token could be decoded.
  bool Decoded() const { return decoded_ != nullptr; }
  // The outcome of verification with `secret` at `now`, as ReadTokenContent
  // reports it; the decoding failure for a token that could not be decoded.
  Error Verify(std::string_view secret, std::chrono::system_clock::time_point now) const;

  // The checks of Verify that do not depend on the time: the algorithm,
  // the secret's presence and the signature. Verify's outcome is `err`
  // when there is one, else VerifyTimes's.
  struct SignatureVerdict {
    Error err;
    // False when the crypto library could not compute the signature: the
    // token did not verify this time, but may another time.
    bool settled = true;
  };
  SignatureVerdict VerifySignature(std::string_view secret) const;
  // The time claims' checks at `now` ("Token is expired", "Token used
  // before issued", "Token is not valid yet"); the decoding failure for a
  // token that could not be decoded.
  Error VerifyTimes(std::chrono::system_clock::time_point now) const;

  // The claim at `path` as ReadTokenContent without a secret reads it.
  TokenContent Read(const std::vector<std::string>& path) const;

  // Whether this is a decoded token of the text `token`. A token is a
  // credential: the bytes are compared in a time that depends on their
  // length alone.
  bool Is(std::string_view token) const;
  // The heap bytes the decoded parts keep, roughly (0 when not decoded).
  size_t RetainedBytes() const;

 private:
  struct Parts;
  std::shared_ptr<const Parts> decoded_;
  Error err_;
};

}  // namespace quorb::libs::jwtlib

#endif  // QUORB_LIBS_JWTLIB_JWTLIB_H_
