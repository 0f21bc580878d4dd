#include "libs/compress/s2.h"

#include <snappy.h>

#include <cstring>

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
  // Each block is compressed straight into `out`, at its place behind its
  // chunk header. `out` is sized for the block's worst case before each
  // block and cut to what was written at the end: its size only grows while
  // writing, so a buffer reused for inputs of similar size is neither
  // reallocated nor filled beyond the last block's worst case.
  const size_t worst = snappy::MaxCompressedLength(kS2BlockSize);
  size_t at = kStreamIdentifier.size();
  if (out.size() < at) out.resize(at);
  std::memcpy(out.data(), kStreamIdentifier.data(), kStreamIdentifier.size());
  for (size_t from = 0; from < in.size(); from += kS2BlockSize) {
    const std::string_view block = in.substr(from, kS2BlockSize);
    if (out.size() < at + kChunkHeader + worst) out.resize(at + kChunkHeader + worst);
    char* header = out.data() + at;
    char* body = header + kChunkHeader;
    const uint32_t crc = MaskCrc(Crc32c(block));
    size_t compressed = 0;
    snappy::RawCompress(block.data(), block.size(), body, &compressed);
    if (compressed < block.size()) {
      PutHeader(header, kChunkCompressed, compressed, crc);
      at += kChunkHeader + compressed;
    } else {
      PutHeader(header, kChunkStored, block.size(), crc);
      std::memcpy(body, block.data(), block.size());
      at += kChunkHeader + block.size();
    }
  }
  out.resize(at);
}

}  // namespace quorb::libs::compress
