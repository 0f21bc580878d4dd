#include "libs/base/digest.h"

#include <openssl/evp.h>

namespace quorb::libs::base {
namespace {

// The algorithms as the default provider offers them, looked up once: the
// one-shot EVP_Digest looks the algorithm up again and makes a context on
// every call, most of what the digest of a short text costs.
const EVP_MD* Method(Digest digest) {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return digest == Digest::kMd5 ? md5 : sha1;
}

// The thread's digest context, started afresh for each text.
struct DigestContext {
  DigestContext() : context(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(context); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* context;
};

}  // namespace

void HexDigestInto(Digest digest, std::string_view text, std::string& out) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  thread_local DigestContext context;
  const EVP_MD* md = Method(digest);
  if (md == nullptr || context.context == nullptr || EVP_DigestInit_ex2(context.context, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.context, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.context, bytes, &size) != 1) {
    // The one-shot form, as where the method or a context cannot be had.
    size = 0;
    EVP_Digest(text.data(), text.size(), bytes, &size, digest == Digest::kMd5 ? EVP_md5() : EVP_sha1(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.resize(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
}

}  // namespace quorb::libs::base
