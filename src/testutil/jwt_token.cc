/*
 * Builds tokens of the form header.claims.signature with OpenSSL. MakeToken passes each part
 * through Base64Url and computes the HMAC over the encoded text, not the raw JSON. The claims are
 * not parsed, so a test can sign malformed ones.
 */
#include "testutil/jwt_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quorb::testutil {

std::string Base64Url(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL, hence the
  // + 1: a 32-byte digest needs 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string MakeToken(std::string_view alg, std::string_view claims, std::string_view key) {
  const std::string header =
      alg.empty() ? std::string(R"({"typ":"JWT"})") : R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})";
  const std::string input = Base64Url(header) + "." + Base64Url(claims);
  const EVP_MD* md = alg == "HS256"   ? EVP_sha256()
                     : alg == "HS384" ? EVP_sha384()
                     : alg == "HS512" ? EVP_sha512()
                                      : nullptr;
  // The key plays no part here; the encoded signature is "c2ln".
  if (md == nullptr) return input + "." + Base64Url("sig");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  return input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace quorb::testutil
