// The schema lexer: splits one schema text into tokens on demand.
//
// Positions count characters (code points) from the start of the text; a
// byte-order character counts as one, an invalid UTF-8 byte as one. Blanks,
// commas, byte-order characters and comments are skipped. The first
// lexical problem of a token is a positioned error.
//
// Token values are views: of the source text, or of one of a few decoding
// buffers of the lexer (strings with escapes, block strings). A value stays
// valid until the lexer has read three more tokens; callers that keep a
// value longer copy it. The lexer reads the source it was given, which must
// outlive it, and touches nothing shared.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_LEXER_SCHEMA_LEXER_H_
#define QUORB_GQL_SCHEMA_SCHEMA_LEXER_SCHEMA_LEXER_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_ast/schema_ast.h"

namespace quorb::gql::schema::schema_lexer {

// Token kinds. The values are part of the log and message texts' meaning;
// keep them.
enum class TokenType : int {
  kInvalid = 0,
  kEOF = 1,
  kParenOpen = 2,
  kParenClose = 3,
  kBang = 4,
  kColon = 5,
  kSquareBracketOpen = 6,
  kSquareBracketClose = 7,
  kCurlyBracketOpen = 8,
  kCurlyBracketClose = 9,
  kDollarSign = 10,
  kEqual = 11,
  kAtSign = 12,
  kVerticalBar = 13,
  kTripleDot = 14,
  kAmpersand = 15,
  kInt = 16,
  kFloat = 17,
  kString = 18,
  kBlockString = 19,
  kLiteral = 20,
  kComment = 21,
};

// "Invalid", "EOF", "ParenOpen", ... ; "Unknown <n>" for other values.
std::string Name(TokenType t);
// "<Invalid>", "<EOF>", "(", ... ; "Unknown <n>" for other values.
std::string String(TokenType t);

// The lexer's own position of a token: character offsets (End exclusive),
// line and column of the token, the source's name and service. StartByte
// and EndByte are the same range in bytes.
struct Position {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Line = 0;
  int64_t Column = 0;
  std::string_view File;
  std::string_view Service;
  size_t StartByte = 0;
  size_t EndByte = 0;
};

struct Token {
  TokenType Kind = TokenType::kInvalid;
  std::string_view Value;
  schema_lexer::Position Position;

  // The kind's Name when the value is empty, else "Name(value)".
  std::string String() const;
  // The document position: line, column, file, service.
  schema_ast::Position DocPosition() const;
};

class Lexer {
 public:
  explicit Lexer(const schema_ast::Source& source);

  // The next token; on a malformed token a token of kind Invalid and the
  // error (the error is null otherwise).
  std::pair<Token, gqltypes::ErrorRef> ReadToken();
  // A token of kind Invalid at the last token started.
  Token InvalidToken() const;

  const schema_ast::Source& Source() const { return *source_; }

 private:
  void skipWhitespace();
  // Consumes one character at end_ (a whole UTF-8 sequence, or one byte
  // when the byte there starts none); returns its length in bytes.
  size_t consumeChar();
  Token make(TokenType kind, std::string_view value) const;
  std::pair<Token, gqltypes::ErrorRef> fail(std::string message) const;
  std::string describeNext() const;
  std::pair<Token, gqltypes::ErrorRef> readNumber();
  std::pair<Token, gqltypes::ErrorRef> readString();
  std::pair<Token, gqltypes::ErrorRef> readBlockString();
  void readComment();
  std::string& buffer();

  const schema_ast::Source* source_;
  std::string_view content_;
  size_t start_ = 0;
  int64_t startRunes_ = 0;
  size_t end_ = 0;
  int64_t endRunes_ = 0;
  int64_t line_ = 1;
  int64_t lineStartRunes_ = 0;
  std::array<std::string, 4> buffers_;
  std::string scratch_;  // the raw text of a block string being read
  size_t next_buffer_ = 0;
};

inline Lexer New(const schema_ast::Source& source) { return Lexer(source); }

}  // namespace quorb::gql::schema::schema_lexer

#endif  // QUORB_GQL_SCHEMA_SCHEMA_LEXER_SCHEMA_LEXER_H_
