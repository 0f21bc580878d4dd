#include "libs/compress/s2.h"

#include <snappy.h>

#include <algorithm>

#include "libs/compress/crc32c.h"

namespace quorb::libs::compress {
namespace {

constexpr std::string_view kStreamIdentifier("\xFF\x06\x00\x00S2sTwO", 10);
constexpr char kChunkCompressed = 0x00;
constexpr char kChunkStored = 0x01;
constexpr size_t kChunkHeader = 8;  // type, 3-byte length, 4-byte CRC

void PutHeader(char* p, char type, size_t body, uint32_t masked_crc) {
  const size_t len = body + 4;
  p[0] = type;
  p[1] = static_cast<char>(len);
  p[2] = static_cast<char>(len >> 8);
  p[3] = static_cast<char>(len >> 16);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(masked_crc >> (8 * i));
}

}  // namespace

void S2Encode(std::string_view in, std::string& out) {
  // Snappy writes into a per-thread scratch block that keeps its size, so
  // `out` receives only the bytes it keeps (no zero-filled slack per block).
  thread_local std::string scratch;
  const size_t worst = snappy::MaxCompressedLength(kS2BlockSize);
  if (scratch.size() < worst) scratch.resize(worst);
  const size_t blocks = (in.size() + kS2BlockSize - 1) / kS2BlockSize;
  out.clear();
  out.reserve(kStreamIdentifier.size() + blocks * kChunkHeader + in.size());
  out.append(kStreamIdentifier);
  char header[kChunkHeader];
  for (size_t at = 0; at < in.size(); at += kS2BlockSize) {
    const std::string_view block = in.substr(at, kS2BlockSize);
    const uint32_t crc = MaskCrc(Crc32c(block));
    size_t compressed = 0;
    snappy::RawCompress(block.data(), block.size(), scratch.data(), &compressed);
    if (compressed < block.size()) {
      PutHeader(header, kChunkCompressed, compressed, crc);
      out.append(header, kChunkHeader);
      out.append(scratch.data(), compressed);
    } else {
      PutHeader(header, kChunkStored, block.size(), crc);
      out.append(header, kChunkHeader);
      out.append(block);
    }
  }
}

}  // namespace quorb::libs::compress
