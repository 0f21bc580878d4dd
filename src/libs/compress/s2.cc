#include "libs/compress/s2.h"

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

S2StreamWriter::S2StreamWriter(std::string& out) : S2StreamWriter(out, own_) {}

S2StreamWriter::S2StreamWriter(std::string& out, S2BlockCompressor& compressor)
    : out_(out), compressor_(compressor), at_(kStreamIdentifier.size()) {
  if (out_.size() < at_) out_.resize(at_);
  std::memcpy(out_.data(), kStreamIdentifier.data(), kStreamIdentifier.size());
}

void S2StreamWriter::Block(std::string_view block) {
  // The block is compressed straight into `out`, at its place behind its
  // chunk header. `out` is sized for the block's worst case first and cut
  // to what was written at the end: its size only grows while writing, so
  // a buffer reused for streams of similar size is neither reallocated nor
  // filled beyond the last block's worst case.
  const size_t worst = S2MaxBlockLength(block.size());
  if (out_.size() < at_ + kChunkHeader + worst) out_.resize(at_ + kChunkHeader + worst);
  char* header = out_.data() + at_;
  char* body = header + kChunkHeader;
  const uint32_t crc = MaskCrc(Crc32c(block));
  const size_t compressed = compressor_.Compress(block, body);
  if (compressed < block.size()) {
    PutHeader(header, kChunkCompressed, compressed, crc);
    at_ += kChunkHeader + compressed;
  } else {
    PutHeader(header, kChunkStored, block.size(), crc);
    std::memcpy(body, block.data(), block.size());
    at_ += kChunkHeader + block.size();
  }
}

void S2StreamWriter::Finish() { out_.resize(at_); }

void S2Encode(std::string_view in, std::string& out) {
  S2StreamWriter w(out);
  for (size_t from = 0; from < in.size(); from += kS2BlockSize) w.Block(in.substr(from, kS2BlockSize));
  w.Finish();
}

}  // namespace quorb::libs::compress
