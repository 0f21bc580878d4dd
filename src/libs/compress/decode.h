// Decoders for compressed blocks of a known decoded size: raw Snappy blocks
// (libsnappy) and gzip members (zlib). Both write exactly `size` bytes into
// `out` or fail; a block that decodes to more or fewer bytes than stated is
// an error, so a caller can size (and budget) the buffer from the stated
// size before decoding anything.
//
// Thread-safe: no shared state.
#ifndef QUORB_LIBS_COMPRESS_DECODE_H_
#define QUORB_LIBS_COMPRESS_DECODE_H_

#include <cstddef>
#include <string_view>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::compress {

// Decodes the raw Snappy block `in` into out[0, size). Fails with
// "snappy: invalid block" or "snappy: block holds N bytes, expected M".
Error SnappyDecode(std::string_view in, char* out, size_t size);

// Decodes one gzip member (or a zlib stream) `in` into out[0, size). Fails
// with "gzip: <zlib's reason>", "gzip: data longer than N bytes" or
// "gzip: data of N bytes, expected M".
Error GunzipDecode(std::string_view in, char* out, size_t size);

}  // namespace quorb::libs::compress

#endif  // QUORB_LIBS_COMPRESS_DECODE_H_
