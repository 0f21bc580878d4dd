// The S2 stream format, written over libsnappy block compression.
//
// A stream is the stream identifier chunk (0xFF, length 6, "S2sTwO") and
// then one chunk per block of at most `kS2BlockSize` input bytes:
//   0x00 compressed: 3-byte little-endian length, masked CRC-32C of the
//        block's input (4 bytes little-endian), a Snappy block body;
//   0x01 stored: the same header, then the input bytes, when compression
//        does not make the block smaller.
// S2 readers take Snappy block bodies; they refuse blocks over 4 MiB.
// Format notes: docs/formats/s2-gzip.md.
#ifndef QUORB_LIBS_COMPRESS_S2_H_
#define QUORB_LIBS_COMPRESS_S2_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quorb::libs::compress {

inline constexpr size_t kS2BlockSize = size_t{1} << 20;

// Replaces `out`'s content with the S2 stream of `in` (only the stream
// identifier for empty input). `out` keeps its capacity, so a reused buffer
// stops allocating once it has grown. Never fails. Thread-safe for distinct
// `out` buffers.
void S2Encode(std::string_view in, std::string& out);

}  // namespace quorb::libs::compress

#endif  // QUORB_LIBS_COMPRESS_S2_H_
