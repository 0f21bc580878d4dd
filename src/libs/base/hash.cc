/*
 * Hashes text in one stateless call.
 */
#include "libs/base/hash.h"

#include <xxhash.h>

namespace quorb::libs::base {

// Not zero-padded: the result has 1 to 20 digits.
std::string HashString(std::string_view s) { return std::to_string(XXH64(s.data(), s.size(), 0)); }

}  // namespace quorb::libs::base
