// The S2 stream format, with blocks compressed by S2BlockCompressor.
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

#include "libs/compress/s2_block.h"

namespace quorb::libs::compress {

inline constexpr size_t kS2BlockSize = size_t{1} << 20;

// Replaces `out`'s content with the S2 stream of `in` (only the stream
// identifier for empty input). `out` keeps its capacity, so a reused buffer
// stops allocating once it has grown. Never fails. Thread-safe for distinct
// `out` buffers.
void S2Encode(std::string_view in, std::string& out);

// Writes an S2 stream one block at a time, for producers that make their
// input piece by piece: a block is compressed as soon as it is complete,
// while it is still in the processor's caches, and the whole input never
// has to exist at once. Given the blocks of an input in order (each
// kS2BlockSize bytes, the last one 1 to kS2BlockSize), the stream is byte
// for byte S2Encode's of that input.
//
// `out` belongs to the writer from construction to `Finish` and keeps its
// capacity, as in S2Encode. One thread at a time.
class S2StreamWriter {
 public:
  // Replaces `out`'s content with the stream identifier.
  explicit S2StreamWriter(std::string& out);
  // The same, compressing with `compressor` (whose table a caller that
  // writes many streams keeps between them) instead of one of its own.
  S2StreamWriter(std::string& out, S2BlockCompressor& compressor);
  // A writer that compresses with its own table refers to it: a copy or a
  // move would go on compressing with the table of the writer it came
  // from. A writer stays where it is made.
  S2StreamWriter(const S2StreamWriter&) = delete;
  S2StreamWriter& operator=(const S2StreamWriter&) = delete;

  // Appends the chunk of one block of 1 to kS2BlockSize bytes.
  void Block(std::string_view block);

  // Cuts `out` to the stream written; no block may follow.
  void Finish();

 private:
  S2BlockCompressor own_;
  std::string& out_;
  S2BlockCompressor& compressor_;
  size_t at_;
};

}  // namespace quorb::libs::compress

#endif  // QUORB_LIBS_COMPRESS_S2_H_
