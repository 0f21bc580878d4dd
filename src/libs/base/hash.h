// Text hash used for schema hashes of the query-data encodings.
#ifndef QUORB_LIBS_BASE_HASH_H_
#define QUORB_LIBS_BASE_HASH_H_

#include <string>
#include <string_view>

namespace quorb::libs::base {

// The 64-bit xxHash (seed 0) of the bytes of `s`, as an unsigned decimal
// number. Thread-safe.
std::string HashString(std::string_view s);

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_HASH_H_
