// Text positions inside a GraphQL document.
//
// A `Position` spans from (LineStart, CharStart) to (LineEnd, CharEnd); lines
// and characters count from 1. A position that the lexer has reset is
// 1:1-1:1; a node that was built rather than parsed has the all-zero
// position. A position is a plain value.
#ifndef QUORB_PKG_LEXER_POSITION_POSITION_H_
#define QUORB_PKG_LEXER_POSITION_POSITION_H_

#include <cstdint>
#include <string>

namespace quorb::pkg::lexer::position {

struct Position {
  uint32_t LineStart = 0;
  uint32_t LineEnd = 0;
  uint32_t CharStart = 0;
  uint32_t CharEnd = 0;

  // "LineStart:CharStart-LineEnd:CharEnd", for example "3:5-3:9".
  std::string String() const;

  // Sets all four numbers to 1.
  void Reset() { LineStart = LineEnd = CharStart = CharEnd = 1; }

  // This position starts where `other` starts.
  void MergeStartIntoStart(const Position& other) {
    LineStart = other.LineStart;
    CharStart = other.CharStart;
  }
  // This position ends where `other` starts.
  void MergeStartIntoEnd(const Position& other) {
    LineEnd = other.LineStart;
    CharEnd = other.CharStart;
  }
  // This position ends where `other` ends.
  void MergeEndIntoEnd(const Position& other) {
    LineEnd = other.LineEnd;
    CharEnd = other.CharEnd;
  }

  // True when this position ends strictly before `other` starts.
  bool IsBefore(const Position& other) const {
    return LineEnd < other.LineStart || (LineEnd == other.LineStart && CharEnd < other.CharStart);
  }

  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace quorb::pkg::lexer::position

#endif  // QUORB_PKG_LEXER_POSITION_POSITION_H_
