#include <fcntl.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/compress/crc32c.h"
#include "libs/compress/decode.h"
#include "libs/compress/gzip.h"
#include "libs/compress/s2.h"
#include "libs/compress/s2_block.h"

extern char** environ;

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

// The tags of a Snappy block body, counted by kind: the block compressor's
// cases below must reach each kind they are meant to.
struct TagCounts {
  size_t literals = 0, copy1 = 0, copy2 = 0, copy4 = 0;
  size_t short_far = 0;  // 4-byte-offset copies of fewer than 8 bytes
};

TagCounts CountTags(std::string_view body) {
  TagCounts t;
  size_t i = 0;
  while (i < body.size() && (static_cast<uint8_t>(body[i]) & 0x80) != 0) ++i;
  ++i;
  while (i < body.size()) {
    const auto tag = static_cast<uint8_t>(body[i]);
    switch (tag & 3) {
      case 0: {
        size_t len = tag >> 2;
        size_t extra = 0;
        if (len >= 60) {
          extra = len - 59;
          len = 0;
          for (size_t k = 0; k < extra; ++k) len |= size_t{static_cast<uint8_t>(body[i + 1 + k])} << (8 * k);
        }
        i += 1 + extra + len + 1;
        ++t.literals;
        break;
      }
      case 1:
        i += 2;
        ++t.copy1;
        break;
      case 2:
        i += 3;
        ++t.copy2;
        break;
      default:
        if ((tag >> 2) + 1 < 8) ++t.short_far;
        i += 5;
        ++t.copy4;
    }
  }
  return t;
}

// `unit` followed by copies of itself up to `n` bytes: after the first
// unit, every byte repeats the one unit.size() back.
std::string Repeat(const std::string& unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// `len` random bytes at position 1, a filler of a repeated 7-byte unit
// (one long copy, after which the search looks up the next position at
// once) and the `len` bytes again, `offset` bytes after the first, then
// random bytes.
std::string CopyOf(size_t offset, size_t len, uint32_t seed) {
  const std::string first = RandomBytes(len, seed);
  std::string s = "x" + first + Repeat(RandomBytes(7, seed + 1), offset - len) + first + RandomBytes(100, seed + 2);
  return s;
}

struct BlockCase {
  std::string name;
  std::string in;
  size_t at_most;  // the compressed size must not exceed it
  TagCounts wants;  // at least one tag of each kind counted here
};

// Inputs that reach each part of the block format: the smallest inputs
// searched, literal tags of each length form, copies with 1-, 2- and
// 4-byte offsets about the bounds of each, long copies cut into pieces
// about the pieces' bounds, far matches too short to be copies, and
// matches that run to the block's last byte.
std::vector<BlockCase> BlockCases() {
  const auto max = [](size_t n) { return S2MaxBlockLength(n); };
  std::vector<BlockCase> c;
  c.push_back({"empty", "", 1, {}});
  c.push_back({"one byte", "x", 3, {.literals = 1}});
  for (size_t n : {15, 16, 17, 24}) {
    c.push_back({"same byte x" + std::to_string(n), std::string(n, 'q'), n + 2, {.literals = 1}});
  }
  c.push_back({"same byte x1 MiB", std::string(kS2BlockSize, '\0'), kS2BlockSize / 20, {.copy2 = 1}});
  for (size_t n : std::vector<size_t>{60, 61, 256, 257, 65536, 65537, kS2BlockSize}) {
    c.push_back({"random " + std::to_string(n), RandomBytes(n, static_cast<uint32_t>(n)), max(n), {.literals = 1}});
  }
  c.push_back({"text", Compressible(300000), 300000 / 3, {.copy1 = 1, .copy2 = 1}});
  // A random unit repeated: every match is at the unit's length.
  for (size_t off : {size_t{1}, size_t{4}, size_t{8}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{65535},
                     size_t{65536}, size_t{65537}, size_t{300000}}) {
    const size_t n = std::min(kS2BlockSize, 2 * off + 5000);
    c.push_back({"repeat at " + std::to_string(off), Repeat(RandomBytes(off, static_cast<uint32_t>(off)), n),
                 off + (n - off) / 10 + 64, {.literals = 1, .copy2 = off < 65536, .copy4 = off >= 65536}});
  }
  // One copy of each length about the tags' bounds: 1-byte offsets for 8
  // to 11 bytes, pieces of 64 with a tail of at least 4 (near) or 8 (far).
  // Far copies of fewer than 12 bytes stay literals. (The search finds
  // positions by their next 8 bytes: shorter copies are not looked for.)
  for (size_t len : {6, 7, 8, 9, 11, 12, 13, 63, 64, 65, 67, 68, 69, 71, 72, 73, 128, 200}) {
    const auto seed = static_cast<uint32_t>(len);
    const std::string at = " of " + std::to_string(len);
    c.push_back({"1-byte offset copy" + at, CopyOf(1000, len, seed), max(1200 + len),
                 {.literals = 1, .copy1 = len >= 8 && len < 12}});
    c.push_back({"2-byte offset copy" + at, CopyOf(30000, len, seed), max(30200 + len), {.literals = 1, .copy2 = 1}});
    c.push_back({"4-byte offset copy" + at, CopyOf(70000, len, seed), max(70200 + len),
                 {.literals = 1, .copy4 = len >= 12}});
  }
  // Matches that end at the block's last byte, a unit cut short.
  for (size_t n : {kS2BlockSize, kS2BlockSize - 1, size_t{100003}, size_t{31}}) {
    c.push_back({"repeat to the end, " + std::to_string(n), Repeat(RandomBytes(97, 5), n), 97 + n / 10 + 64,
                 {.literals = 1, .copy2 = n > 97}});
  }
  // A copy, then a literal of the last few bytes.
  for (size_t tail : {1, 8, 15, 16, 17}) {
    c.push_back({"repeat, then a tail of " + std::to_string(tail),
                 Repeat(RandomBytes(97, 8), 5000) + RandomBytes(tail, 9), 97 + 5000 / 10 + tail + 64,
                 {.literals = 2, .copy2 = 1}});
  }
  // A 1 MiB block whose last bytes copy its first, far back.
  const std::string start = RandomBytes(300, 6);
  c.push_back({"1 MiB ending with its start", "x" + start + Repeat(RandomBytes(7, 7), kS2BlockSize - 601) + start,
               kS2BlockSize / 15, {.literals = 1, .copy4 = 1}});
  return c;
}

// Compresses `in` from an exact-size heap copy (a sanitizer build then
// sees any read past it) into a buffer of S2MaxBlockLength bytes followed
// by guard bytes, which must stay as they were.
std::string CompressBlock(S2BlockCompressor& c, std::string_view in) {
  std::unique_ptr<char[]> exact(new char[std::max<size_t>(in.size(), 1)]);
  std::memcpy(exact.get(), in.data(), in.size());
  constexpr size_t kGuard = 64;
  const size_t room = S2MaxBlockLength(in.size());
  std::string out(room + kGuard, '\xA5');
  const size_t n = c.Compress(std::string_view(exact.get(), in.size()), out.data());
  EXPECT_LE(n, room);
  EXPECT_EQ(out.substr(room), std::string(kGuard, '\xA5')) << "written past the bound";
  out.resize(std::min(n, room));
  return out;
}

// Every case through one compressor (its table reused from larger blocks
// to smaller ones and back), read back by the Snappy decoder the project
// uses for Parquet pages.
TEST(S2BlockCompressor, CasesRoundTripWithinTheirBounds) {
  S2BlockCompressor compressor;
  for (const BlockCase& c : BlockCases()) {
    SCOPED_TRACE(c.name);
    const std::string body = CompressBlock(compressor, c.in);
    EXPECT_LE(body.size(), c.at_most);
    std::string back(c.in.size(), '\0');
    ASSERT_FALSE(SnappyDecode(body, back.data(), back.size()));
    ASSERT_TRUE(back == c.in);
    const TagCounts t = CountTags(body);
    EXPECT_EQ(t.short_far, 0u);
    EXPECT_GE(t.literals, c.wants.literals);
    EXPECT_GE(t.copy1, c.wants.copy1);
    EXPECT_GE(t.copy2, c.wants.copy2);
    EXPECT_GE(t.copy4, c.wants.copy4);
  }
}

// Generated blocks: random stretches, runs of one byte, and copies of
// earlier stretches from near and far, of every length up to a few hundred
// bytes, in blocks up to 1 MiB.
std::vector<std::string> GeneratedBlocks(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    const size_t limit = i % 50 == 49 ? kS2BlockSize : 1 + rng() % (i % 4 == 0 ? 300 : 200000);
    std::string s;
    while (s.size() < limit) {
      const uint32_t kind = rng() % 8;
      const size_t len = 1 + rng() % (rng() % 4 == 0 ? 400 : 24);
      if (kind < 2 || s.size() < 8) {
        for (size_t k = 0; k < len; ++k) s += static_cast<char>(rng());
      } else if (kind == 2) {
        s.append(len, static_cast<char>(rng()));
      } else {
        const size_t back = 1 + (kind == 3 ? rng() % s.size() : rng() % std::min<size_t>(s.size(), 2100));
        for (size_t k = 0; k < len; ++k) s += s[s.size() - back];
      }
    }
    s.resize(limit);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(S2BlockCompressor, GeneratedBlocksRoundTrip) {
  S2BlockCompressor compressor;
  for (const std::string& in : GeneratedBlocks(400, 11)) {
    const std::string body = CompressBlock(compressor, in);
    std::string back(in.size(), '\0');
    ASSERT_FALSE(SnappyDecode(body, back.data(), back.size())) << in.size();
    ASSERT_TRUE(back == in) << in.size();
    ASSERT_EQ(CountTags(body).short_far, 0u);
  }
}

// A stream written with a compressor kept between streams is the stream
// written with the writer's own.
TEST(S2BlockCompressor, SharedCompressorWritesTheSameStream) {
  S2BlockCompressor shared;
  for (const std::string& in : {Compressible(kS2BlockSize * 3 / 2), std::string("tiny"), Compressible(5000)}) {
    std::string own, kept;
    S2Encode(in, own);
    S2StreamWriter w(kept, shared);
    for (size_t from = 0; from < in.size(); from += kS2BlockSize) w.Block(std::string_view(in).substr(from, kS2BlockSize));
    w.Finish();
    EXPECT_EQ(kept, own);
  }
}

// A writer made without a compressor compresses with a table of its own,
// which a copy or a move of the writer would leave behind (and go on
// writing into once it is gone): writers are neither copied nor moved.
static_assert(!std::is_copy_constructible_v<S2StreamWriter> && !std::is_move_constructible_v<S2StreamWriter> &&
              !std::is_copy_assignable_v<S2StreamWriter> && !std::is_move_assignable_v<S2StreamWriter>);

// Runs `program` with `in` as its standard input; its standard output, or
// nothing when it fails.
std::optional<std::string> RunFiltered(const std::string& program, const std::string& in) {
  char dir_template[] = "/tmp/quorb_s2_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return std::nullopt;
  const std::string in_path = std::string(dir) + "/in", out_path = std::string(dir) + "/out";
  std::ofstream(in_path, std::ios::binary) << in;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::stringstream got;
  got << std::ifstream(out_path, std::ios::binary).rdbuf();
  std::filesystem::remove_all(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got.str();
}

// The cases and generated blocks as blocks of one S2 stream, read back by
// the reference S2 reader. The query-data peer checks build the reader and
// run this test with QUORB_S2DEC naming it
// (querydata_peers.S2BlocksReadByReferenceReader); it is not registered on
// its own.
TEST(S2BlockCompressor, ReferenceReaderReadsTheBlocks) {
  const char* reader = std::getenv("QUORB_S2DEC");
  ASSERT_NE(reader, nullptr) << "QUORB_S2DEC names the reference S2 reader";
  std::vector<std::string> blocks;
  for (BlockCase& c : BlockCases()) blocks.push_back(std::move(c.in));
  for (std::string& b : GeneratedBlocks(100, 12)) blocks.push_back(std::move(b));
  std::string stream, plain;
  S2StreamWriter w(stream);
  size_t compressed = 0;
  for (const std::string& b : blocks) {
    if (b.empty()) continue;
    w.Block(b);
    plain += b;
  }
  w.Finish();
  for (const Chunk& c : SplitChunks(stream)) compressed += c.type == 0x00;
  EXPECT_GT(compressed, blocks.size() / 2);
  const auto got = RunFiltered(reader, stream);
  ASSERT_TRUE(got.has_value()) << "the reader refused the stream";
  EXPECT_EQ(got->size(), plain.size());
  EXPECT_TRUE(*got == plain);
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
