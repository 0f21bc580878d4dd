#include "pkg/lexer/scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorb::pkg::lexer::scan {
namespace {

struct Line {
  uint32_t line = 7;
  uint32_t line_start = 3;
  friend bool operator==(const Line&, const Line&) = default;
};

// Every scanner against its byte-at-a-time form from every offset of `text`.
void ExpectScannersAgree(const std::vector<uint8_t>& text) {
  const uint8_t* data = text.data();
  const auto len = static_cast<uint32_t>(text.size());
  for (uint32_t p = 0; p <= len; ++p) {
    ASSERT_EQ(IdentEnd(data, p, len), IdentEndBytewise(data, p, len)) << "offset " << p;
    ASSERT_EQ(StringStop(data, p, len), StringStopBytewise(data, p, len)) << "offset " << p;
    ASSERT_EQ(BlockStop(data, p, len), BlockStopBytewise(data, p, len)) << "offset " << p;
    ASSERT_EQ(CommentStop(data, p, len), CommentStopBytewise(data, p, len)) << "offset " << p;
    Line fast;
    Line slow;
    ASSERT_EQ(BlankEnd(data, p, len, fast.line, fast.line_start),
              BlankEndBytewise(data, p, len, slow.line, slow.line_start))
        << "offset " << p;
    ASSERT_EQ(fast, slow) << "offset " << p;
  }
}

TEST(ScanTest, EveryByteValueInEveryLane) {
  // One byte among 40 bytes of a class that runs on through each scanner,
  // so that each lane of a sixteen-byte block sees each value.
  for (int value = 0; value < 256; ++value) {
    for (uint8_t filler : {'a', ' ', '\n'}) {
      for (size_t at : {0, 5, 15, 16, 31, 39}) {
        std::vector<uint8_t> text(40, filler);
        text[at] = static_cast<uint8_t>(value);
        ExpectScannersAgree(text);
      }
    }
  }
}

bool SameMasks(const BlockMasks& a, const BlockMasks& b) {
  return a.ident == b.ident && a.blank == b.blank && a.feed == b.feed;
}

TEST(ScanTest, BlockMasksOfEveryByteValueAtEveryOffset) {
  for (int value = 0; value < 256; ++value) {
    for (uint8_t filler : {'a', ' ', '\n', '{'}) {
      for (uint32_t at = 0; at < kBlockBytes; ++at) {
        std::vector<uint8_t> text(kBlockBytes, filler);
        text[at] = static_cast<uint8_t>(value);
        ASSERT_TRUE(SameMasks(ClassifyBlock(text.data()), ClassifyBlockBytewise(text.data())))
            << "byte " << value << " at " << at;
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2")) {
          ASSERT_TRUE(SameMasks(ClassifyBlockAvx2(text.data()), ClassifyBlockBytewise(text.data())))
              << "byte " << value << " at " << at;
        }
#endif
      }
    }
  }
  const std::string text = "ab_9-\t\n\r, x{}\"#.+\x80" + std::string(kBlockBytes, '\n');
  const BlockMasks m = ClassifyBlockBytewise(reinterpret_cast<const uint8_t*>(text.data()));
  EXPECT_EQ(m.ident & 0xFFFF, 0b0000010000011111u);  // a b _ 9 - x
  EXPECT_EQ(m.blank & 0xFFFF, 0b0000001111100000u);  // tab, line feed, carriage return, comma, space
  EXPECT_EQ(m.feed & 0xFFFF, 0b0000000001000000u);
}

TEST(ScanTest, RandomTextOfGraphQLBytes) {
  // The terminating NUL of the literal is one of the bytes.
  const char bytes[] = "aZ09_-$:{}()[]\"\\#., \t\r\n\n   \x80\xff";
  const std::string alphabet(bytes, sizeof bytes);
  std::mt19937 rng(20261214);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> text(rng() % 90);
    // Runs of one byte now and then, as names, indentation and text have.
    for (size_t i = 0; i < text.size(); ++i) {
      text[i] = (i > 0 && rng() % 3 == 0) ? text[i - 1] : static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
    }
    ExpectScannersAgree(text);
  }
}

TEST(ScanTest, RunsAndLineFeeds) {
  const std::string text = "name_with-dashes09 next\n    \n  , \t\r\nx";
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<uint32_t>(text.size());
  EXPECT_EQ(IdentEnd(data, 0, len), 18u);
  Line line;
  EXPECT_EQ(BlankEnd(data, 23, len, line.line, line.line_start), 36u);
  EXPECT_EQ(line.line, 10u);           // three line feeds
  EXPECT_EQ(line.line_start, 36u);     // after the last of them
  EXPECT_EQ(CommentStop(data, 0, len), 23u);
  EXPECT_EQ(StringStop(data, 0, 23), 23u);  // none before the end
}

}  // namespace
}  // namespace quorb::pkg::lexer::scan
