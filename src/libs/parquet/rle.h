// Internal: the RLE/bit-packed hybrid encoding of Parquet levels and
// dictionary indices.
#ifndef QUORB_LIBS_PARQUET_RLE_H_
#define QUORB_LIBS_PARQUET_RLE_H_

#include <cstdint>
#include <span>
#include <string>

namespace quorb::libs::parquet::internal {

// Bits needed for values up to `max` (0 for 0).
inline int BitWidth(uint64_t max) {
  int w = 0;
  while (max) {
    ++w;
    max >>= 1;
  }
  return w;
}

// Appends `values` (each below 2^bit_width, bit_width 1 to 32) in the
// hybrid encoding: runs of 8 or more equal values as RLE runs, the rest as
// bit-packed groups of 8 (the last group padded with zeros). No length
// prefix.
template <class T>
void AppendRleHybrid(std::span<const T> values, int bit_width, std::string& out);

}  // namespace quorb::libs::parquet::internal

#endif  // QUORB_LIBS_PARQUET_RLE_H_
