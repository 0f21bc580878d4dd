// One token of GraphQL text.
#ifndef QUORB_PKG_LEXER_TOKEN_TOKEN_H_
#define QUORB_PKG_LEXER_TOKEN_TOKEN_H_

#include <cstdint>
#include <string>

#include "pkg/ast/input.h"
#include "pkg/lexer/keyword/keyword.h"
#include "pkg/lexer/position/position.h"

namespace quorb::pkg::lexer::token {

// A token: its kind, its byte range in the document's input and its text
// position. A plain value; the range means something only for the input it
// was read from.
struct Token {
  keyword::Keyword Keyword = keyword::UNDEFINED;
  // What the range covers depends on the kind; it never includes the quotes
  // of a string.
  ast::ByteSliceReference Literal;
  // Start: the line and column of the token's first byte (a string's first
  // opening quote). End: those of the byte that follows the token.
  position::Position TextPosition;

  // "token:: Keyword: <kind>, Pos: <start line>:<start column>-<end line>:<end column>".
  std::string String() const;

  // The token starts at `offset`, at the line and column where `position`
  // starts.
  void SetStart(int64_t offset, const position::Position& position) {
    Literal.Start = static_cast<uint32_t>(offset);
    TextPosition.LineStart = position.LineStart;
    TextPosition.CharStart = position.CharStart;
  }
  // The token ends at `offset`, at the line and column where `position`
  // starts (an input's cursor fields).
  void SetEnd(int64_t offset, const position::Position& position) {
    Literal.End = static_cast<uint32_t>(offset);
    TextPosition.LineEnd = position.LineStart;
    TextPosition.CharEnd = position.CharStart;
  }
};

}  // namespace quorb::pkg::lexer::token

#endif  // QUORB_PKG_LEXER_TOKEN_TOKEN_H_
