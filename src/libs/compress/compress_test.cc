#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "libs/compress/crc32c.h"
#include "libs/compress/gzip.h"
#include "libs/compress/s2.h"

namespace quorb::libs::compress {
namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Text that compresses well but not to nothing.
std::string Compressible(size_t n) {
  std::string s;
  std::mt19937 rng(7);
  while (s.size() < n) s += "query Q" + std::to_string(rng() % 1000) + " { user(id: " + std::to_string(rng() % 50) + ") { name } }\n";
  s.resize(n);
  return s;
}

TEST(Crc32c, KnownValues) {
  struct Case {
    std::string in;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32c(c.in), c.crc) << c.in.size();
    EXPECT_EQ(internal::Crc32cPortable(c.in, 0), c.crc) << c.in.size();
  }
  EXPECT_EQ(Crc32c("56789", Crc32c("1234")), 0xE3069283u);
}

// The forms of the CPU at hand, beside the tables.
std::vector<internal::Crc32cForm> HardwareForms() {
  std::vector<internal::Crc32cForm> out;
  for (auto form : {internal::Crc32cForm::kInstruction, internal::Crc32cForm::kFold}) {
    if (internal::Crc32cHas(form)) out.push_back(form);
  }
  return out;
}

// Lengths up to 300 cross the carry-less fold's smallest input (256 bytes)
// and its 64- and 16-byte steps.
TEST(Crc32c, InstructionAndTablesAgreeOnEveryLengthAndAlignment) {
  const std::string data = RandomBytes(600, 1);
  for (size_t off = 0; off < 9; ++off) {
    for (size_t len = 0; off + len <= 600; len += len < 300 ? 1 : 7) {
      std::string_view v(data.data() + off, len);
      const uint32_t want = internal::Crc32cPortable(v, 0x1234);
      ASSERT_EQ(Crc32c(v, 0x1234), want) << off << " " << len;
      for (auto form : HardwareForms()) {
        ASSERT_EQ(internal::Crc32cWith(form, v, 0x1234), want) << static_cast<int>(form) << " " << off << " " << len;
      }
    }
  }
}

// Long inputs take the instruction's three-lane form (4 KiB lanes, joined
// by shifting): lengths about one and two rounds of lanes, a block, a start
// CRC carried in, at every alignment.
TEST(Crc32c, LanesAgreeWithTablesAboutRoundLengths) {
  constexpr size_t kRound = 3 * 4096;
  const std::string data = RandomBytes(kS2BlockSize + 64, 5);
  for (size_t len : {kRound - 1, kRound, kRound + 1, kRound + 7, 2 * kRound - 8, 2 * kRound + 13, kS2BlockSize + 5}) {
    for (size_t off = 0; off < 4; ++off) {
      std::string_view v(data.data() + off, len);
      ASSERT_EQ(Crc32c(v, 0xDEADBEEF), internal::Crc32cPortable(v, 0xDEADBEEF)) << off << " " << len;
      ASSERT_EQ(Crc32c(v), internal::Crc32cPortable(v, 0)) << off << " " << len;
      for (auto form : HardwareForms()) {
        ASSERT_EQ(internal::Crc32cWith(form, v, 0xDEADBEEF), internal::Crc32cPortable(v, 0xDEADBEEF))
            << static_cast<int>(form) << " " << off << " " << len;
      }
    }
  }
  // A CRC continued over the split equals the CRC of the whole.
  const std::string_view whole(data.data(), 5 * kRound + 3);
  EXPECT_EQ(Crc32c(whole.substr(kRound + 5), Crc32c(whole.substr(0, kRound + 5))), Crc32c(whole));
}

struct Chunk {
  uint8_t type;
  uint32_t masked_crc;
  std::string_view body;
};

std::vector<Chunk> SplitChunks(std::string_view s) {
  std::vector<Chunk> out;
  while (!s.empty()) {
    const auto type = static_cast<uint8_t>(s[0]);
    const size_t len = static_cast<uint8_t>(s[1]) | static_cast<uint8_t>(s[2]) << 8 | static_cast<size_t>(static_cast<uint8_t>(s[3])) << 16;
    std::string_view payload = s.substr(4, len);
    EXPECT_EQ(payload.size(), len);
    Chunk c{type, 0, payload};
    if (type < 0x80) {
      for (int i = 0; i < 4; ++i) c.masked_crc |= uint32_t{static_cast<uint8_t>(payload[i])} << (8 * i);
      c.body = payload.substr(4);
    }
    out.push_back(c);
    s.remove_prefix(4 + len);
  }
  return out;
}

TEST(S2Encode, StreamOfBlocksWithChecksums) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<uint8_t> types;  // data chunk types in order
  } cases[] = {
      {"empty", "", {}},
      {"one byte", "x", {0x01}},
      {"compressible 2.5 MiB", Compressible(kS2BlockSize * 5 / 2), {0x00, 0x00, 0x00}},
      {"random 1 MiB + 1", RandomBytes(kS2BlockSize + 1, 3), {0x01, 0x01}},
      {"exactly one block", Compressible(kS2BlockSize), {0x00}},
  };
  std::string out = "stale";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S2Encode(c.in, out);
    ASSERT_TRUE(out.starts_with(std::string_view("\xFF\x06\x00\x00S2sTwO", 10)));
    auto chunks = SplitChunks(out);
    ASSERT_EQ(chunks.size(), c.types.size() + 1);
    std::string joined;
    for (size_t i = 1; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].type, c.types[i - 1]);
      std::string block;
      if (chunks[i].type == 0x00) {
        ASSERT_TRUE(snappy::Uncompress(chunks[i].body.data(), chunks[i].body.size(), &block));
      } else {
        block = std::string(chunks[i].body);
      }
      EXPECT_LE(block.size(), kS2BlockSize);
      EXPECT_EQ(chunks[i].masked_crc, MaskCrc(Crc32c(block)));
      joined += block;
    }
    EXPECT_EQ(joined, c.in);
  }
}

std::string Gunzip(std::string_view in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  return out;
}

TEST(Gzip, RoundTripsAndReusesItsStream) {
  GzipEncoder enc;
  std::string out;
  for (const std::string& in : {std::string(), std::string("a"), Compressible(3 << 20), RandomBytes(100000, 9),
                                std::string("a")}) {
    ASSERT_FALSE(enc.Compress(in, out));
    ASSERT_GE(out.size(), 18u);
    EXPECT_EQ(out.substr(0, 3), "\x1F\x8B\x08");
    EXPECT_EQ(Gunzip(out), in);
    EXPECT_EQ(out, *Gzip(in));
  }
}

// The member is standard gzip as zlib reads and writes it: its header
// (deflate, no flags, modification time 0), its trailer (zlib's CRC-32 of
// the input and the input's length) and its data, for input that mixes
// text and noise.
TEST(Gzip, StandardMemberThatZlibReads) {
  const std::string in = Compressible(200000) + RandomBytes(50000, 4) + Compressible(1000);
  std::string out;
  ASSERT_FALSE(GzipEncoder().Compress(in, out));
  ASSERT_GE(out.size(), 18u);
  EXPECT_EQ(out.substr(0, 8), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8));
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(out[at + i])} << (8 * i);
    return v;
  };
  EXPECT_EQ(le32(out.size() - 8),
            crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
  EXPECT_EQ(le32(out.size() - 4), in.size());
  EXPECT_EQ(Gunzip(out), in);
  EXPECT_LT(out.size(), in.size() / 3);
}

}  // namespace
}  // namespace quorb::libs::compress
