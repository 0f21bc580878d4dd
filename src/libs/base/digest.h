// Hex digests of texts (MD5, SHA-1) for the hashes the library records.
#ifndef QUORB_LIBS_BASE_DIGEST_H_
#define QUORB_LIBS_BASE_DIGEST_H_

#include <string>
#include <string_view>

namespace quorb::libs::base {

enum class Digest { kMd5, kSha1 };

// Writes the lower-case hex digest of `text` by `digest` over `out`.
// Thread-safe.
void HexDigestInto(Digest digest, std::string_view text, std::string& out);

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_DIGEST_H_
