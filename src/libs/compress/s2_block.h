// The block compressor of S2 streams: a greedy LZ77 pass that writes the
// Snappy block format (varint length, then literals and copies with 1-, 2-
// and 4-byte offsets), which every S2 and Snappy reader decodes.
//
// A block's matches may reach back to its first byte: copies from 64 KiB
// back or more take 4-byte offsets and are made only of 12 bytes or more,
// so that no copy is longer than the bytes it stands for. Blocks are independent: nothing
// of one block is read while compressing another.
#ifndef QUORB_LIBS_COMPRESS_S2_BLOCK_H_
#define QUORB_LIBS_COMPRESS_S2_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorb::libs::compress {

// The most bytes S2BlockCompressor::Compress writes for `n` input bytes
// (Snappy's bound: 32 + n + n / 6).
constexpr size_t S2MaxBlockLength(size_t n) { return 32 + n + n / 6; }

// Compresses blocks one at a time with a hash table of earlier positions
// sized to the block. The table is this object's working memory, cleared
// for each block and kept between blocks so that a compressor reused for
// many blocks allocates only when a block needs a larger table than any
// before. One thread at a time.
class S2BlockCompressor {
 public:
  S2BlockCompressor() = default;
  S2BlockCompressor(S2BlockCompressor&&) noexcept = default;
  S2BlockCompressor& operator=(S2BlockCompressor&&) noexcept = default;

  // Writes the Snappy block of `in` (at most 4 GiB - 1 bytes) to `out`,
  // which has room for S2MaxBlockLength(in.size()) bytes, and returns the
  // number of bytes written. Never reads outside `in`.
  size_t Compress(std::string_view in, char* out);

 private:
  std::unique_ptr<uint32_t[]> table_;
  size_t table_entries_ = 0;
};

}  // namespace quorb::libs::compress

#endif  // QUORB_LIBS_COMPRESS_S2_BLOCK_H_
