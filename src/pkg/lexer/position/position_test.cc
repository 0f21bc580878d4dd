/*
 * Checks the text form, reset, merges and ordering of positions against hand-written numbers.
 */
#include "pkg/lexer/position/position.h"

#include <gtest/gtest.h>

namespace quorb::pkg::lexer::position {
namespace {

TEST(PositionTest, TextFormAndReset) {
  Position p{.LineStart = 3, .LineEnd = 4, .CharStart = 5, .CharEnd = 9};
  EXPECT_EQ(p.String(), "3:5-4:9");
  p.Reset();
  EXPECT_EQ(p.String(), "1:1-1:1");
  EXPECT_EQ(Position{}.String(), "0:0-0:0");
}

TEST(PositionTest, Merges) {
  // All eight numbers differ, so copying the wrong field shows.
  const Position a{.LineStart = 1, .LineEnd = 2, .CharStart = 3, .CharEnd = 4};
  const Position b{.LineStart = 5, .LineEnd = 6, .CharStart = 7, .CharEnd = 8};
  Position p = a;
  p.MergeStartIntoStart(b);
  // The start now lies after the end, since a merge copies numbers without checking their order.
  EXPECT_EQ(p, (Position{.LineStart = 5, .LineEnd = 2, .CharStart = 7, .CharEnd = 4}));
  p = a;
  p.MergeStartIntoEnd(b);
  EXPECT_EQ(p, (Position{.LineStart = 1, .LineEnd = 5, .CharStart = 3, .CharEnd = 7}));
  p = a;
  p.MergeEndIntoEnd(b);
  EXPECT_EQ(p, (Position{.LineStart = 1, .LineEnd = 6, .CharStart = 3, .CharEnd = 8}));
}

TEST(PositionTest, IsBefore) {
  const Position p{.LineStart = 2, .LineEnd = 2, .CharStart = 3, .CharEnd = 7};
  struct Case {
    uint32_t line, chr;
    bool before;
  };
  // `p` ends at 2:7, so 2:8 is after it, while an equal 2:7 fails the strict comparison. The line
  // decides first: 3:1 passes despite its smaller character, and 1:9 fails despite its larger one.
  for (const Case& c : {Case{2, 8, true}, Case{2, 7, false}, Case{3, 1, true}, Case{1, 9, false}}) {
    const Position q{.LineStart = c.line, .LineEnd = c.line, .CharStart = c.chr, .CharEnd = c.chr};
    EXPECT_EQ(p.IsBefore(q), c.before) << c.line << ":" << c.chr;
  }
}

}  // namespace
}  // namespace quorb::pkg::lexer::position
