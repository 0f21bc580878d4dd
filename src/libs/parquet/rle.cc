/*
 * Turns a sequence of small integers into Parquet's hybrid run encoding. AppendRleHybrid scans for
 * runs and keeps a window of literal values that are not written yet; a long enough run flushes
 * that window through BitPack and then goes out as a repeat count and one value. Both kinds of run
 * start with a Varint header whose lowest bit tells them apart.
 */
#include "libs/parquet/rle.h"

#include <cstddef>

namespace quorb::libs::parquet::internal {
namespace {

void Varint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Bit-packs values[0, n) (n a multiple of 8 after padding) LSB first.
template <class T>
void BitPack(std::span<const T> values, size_t n_padded, int bit_width, std::string& out) {
  Varint(((n_padded / 8) << 1) | 1, out);
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n_padded; ++i) {
    const uint64_t v = i < values.size() ? static_cast<uint64_t>(values[i]) : 0;
    // Fewer than 8 bits are left over from the previous value, so with widths up to 32 the
    // accumulator holds at most 39 bits.
    acc |= v << bits;
    bits += bit_width;
    while (bits >= 8) {
      out += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  }
}

}  // namespace

template <class T>
void AppendRleHybrid(std::span<const T> values, int bit_width, std::string& out) {
  const size_t n = values.size();
  const int value_bytes = (bit_width + 7) / 8;
  size_t lit_start = 0;  // start of the pending literal values
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && values[i + run] == values[i]) ++run;
    const size_t pending = i - lit_start;
    if (run >= 8) {
      // Literal groups must hold multiples of 8: fill the last group from
      // the run first.
      const size_t fill = pending % 8 ? 8 - pending % 8 : 0;
      // With 3 values pending, fill is 5: a run of 13 leaves 8 for RLE, but a run of 12 leaves
      // only 7 and stays literal.
      if (run - fill >= 8) {
        if (pending + fill) BitPack(values.subspan(lit_start, pending + fill), pending + fill, bit_width, out);
        const size_t rle = run - fill;
        Varint(rle << 1, out);
        const auto v = static_cast<uint64_t>(values[i]);
        for (int b = 0; b < value_bytes; ++b) out += static_cast<char>((v >> (8 * b)) & 0xFF);
        i += run;
        lit_start = i;
        continue;
      }
    }
    // lit_start stays where it is, so this run joins the pending literals.
    i += run;
  }
  const size_t pending = n - lit_start;
  if (pending) BitPack(values.subspan(lit_start, pending), (pending + 7) / 8 * 8, bit_width, out);
}

template void AppendRleHybrid<int16_t>(std::span<const int16_t>, int, std::string&);
template void AppendRleHybrid<uint32_t>(std::span<const uint32_t>, int, std::string&);

}  // namespace quorb::libs::parquet::internal
