// The lexer of the access language.
//
// The lexical rules are GraphQL's (ignored characters, names, numbers,
// strings, block strings, comments) with a token set of its own:
// parentheses, colon, square brackets and braces, a single dot and the
// wildcard "*". GraphQL's other punctuators are errors; three dots read as
// three dot tokens.
//
// Positions count characters (UTF-8 sequences; a byte that starts no valid
// sequence counts as one character, and so does U+FEFF), lines and columns
// from 1. Errors are `PositionedError`s whose text is
// "<role name or input>:<line>: <message>".
//
// In GraphQL mode the same lexer reads GraphQL executable documents: the
// punctuators are GraphQL's ("!", "$", "&", "=", "@", "|", "...", and the
// brackets), a lone dot or star is an error, and a number may not be
// followed by a dot or a name character.
//
// A token's value is a slice of the source text, except for a string with
// escapes and a block string, whose value lives in the lexer's buffer until
// the next `ReadToken`. A lexer reads one source on one thread.
#ifndef QUORB_GQL_ACCESS_ACCESS_LEXER_ACCESS_LEXER_H_
#define QUORB_GQL_ACCESS_ACCESS_LEXER_ACCESS_LEXER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "gql/access/access_ast/access_ast.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::access::access_lexer {

using access_ast::Position;
using access_ast::Source;

enum class TokenType : int {
  kInvalid = 0,
  kEOF = 1,
  kParenOpen = 2,
  kParenClose = 3,
  kColon = 4,
  kDot = 5,
  kSquareBracketOpen = 6,
  kSquareBracketClose = 7,
  kCurlyBracketOpen = 8,
  kCurlyBracketClose = 9,
  kName = 10,
  kInt = 11,
  kFloat = 12,
  kString = 13,
  kBlockString = 14,
  kComment = 15,
  kWildcard = 16,
  // GraphQL's own punctuators, read only in GraphQL mode.
  kBang = 17,
  kDollar = 18,
  kAmp = 19,
  kEquals = 20,
  kAt = 21,
  kPipe = 22,
  kSpread = 23,
};

// "Name", "ParenOpen", ...; "Unknown <n>" for any other value.
std::string TokenTypeName(TokenType t);
// "Name", "(", "<EOF>", ...; "Unknown <n>" for any other value.
std::string TokenTypeString(TokenType t);

struct Token {
  TokenType Kind = TokenType::kInvalid;
  std::string_view Value;
  access_ast::Position Position;

  // The kind's name, or "<name>(<value>)" when the value is not empty:
  // Name(user), Wildcard(*), CurlyBracketOpen, EOF.
  std::string String() const;
};

// A positioned error of an access text: a message, one location and the
// file (the role's name; empty when the role has none).
class PositionedError final : public libs::pkgerrors::ErrorImpl {
 public:
  PositionedError(std::string message, int64_t line, int64_t column, std::string file)
      : message_(std::move(message)), line_(line), column_(column), file_(std::move(file)) {}

  // "<file>:<line>: <message>", with "input" for an empty file.
  std::string Text() const override;

  const std::string& Message() const { return message_; }
  int64_t Line() const { return line_; }
  int64_t Column() const { return column_; }
  const std::string& File() const { return file_; }

 private:
  std::string message_;
  int64_t line_;
  int64_t column_;
  std::string file_;
};

Error NewPositionedError(std::string message, int64_t line, int64_t column, std::string_view file);

class Lexer {
 public:
  // The source must outlive the lexer and its tokens.
  explicit Lexer(const access_ast::Source* source, bool graphql = false)
      : source_(source), text_(source->Content), graphql_(graphql) {}

  // The next token. On a lexical error: a token of kind Invalid with an
  // empty value, and the error; the cursor stays where the error was found.
  std::pair<Token, Error> ReadToken();

 private:
  struct Rune {
    uint32_t cp;
    size_t size;
  };
  // The character at byte offset i (i < size); U+FFFD and size 1 for a
  // byte that starts no valid sequence.
  Rune At(size_t i) const;
  // Moves the cursor over one character.
  void Advance(const Rune& r) {
    end_ += r.size;
    ++end_runes_;
  }
  void NewLine() {
    ++line_;
    line_start_runes_ = end_runes_;
  }

  void SkipIgnored();
  Token Make(TokenType kind, std::string_view value) const;
  std::pair<Token, Error> Fail(std::string message) const;
  std::pair<Token, Error> ReadNumber();
  std::pair<Token, Error> ReadString();
  std::pair<Token, Error> ReadBlockString();
  // Reads digits; false (nothing read) when the cursor is not on a digit.
  bool ReadDigits();
  // Four hexadecimal digits at byte offset `at`.
  bool ReadHex4(size_t at, uint32_t& cp) const;
  bool ReadUnicodeEscape();
  // `"x"` for the character at the cursor, or `<EOF>`.
  std::string CursorCharacter() const;

  const access_ast::Source* source_;
  std::string_view text_;
  size_t start_ = 0;
  int64_t start_runes_ = 0;
  size_t end_ = 0;
  int64_t end_runes_ = 0;
  int64_t line_ = 1;
  int64_t line_start_runes_ = 0;
  bool graphql_;
  std::string buf_;  // decoded string values
};

}  // namespace quorb::gql::access::access_lexer

#endif  // QUORB_GQL_ACCESS_ACCESS_LEXER_ACCESS_LEXER_H_
