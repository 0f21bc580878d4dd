// The token kinds of the GraphQL lexer.
#ifndef QUORB_PKG_LEXER_KEYWORD_KEYWORD_H_
#define QUORB_PKG_LEXER_KEYWORD_KEYWORD_H_

#include <cstdint>
#include <string>

namespace quorb::pkg::lexer::keyword {

// X(member, value, text form). `EOF` is a macro of the C library, so the end
// of input is the member EOF_; its text form is still "EOF".
#define QUORB_LEXER_KEYWORDS(X) \
  X(UNDEFINED, 0, "UNDEFINED")  \
  X(IDENT, 1, "IDENT")          \
  X(COMMENT, 2, "COMMENT")      \
  X(EOF_, 3, "EOF")             \
  X(COLON, 4, "COLON")          \
  X(BANG, 5, "BANG")            \
  X(LT, 6, "LT")                \
  X(TAB, 7, "TAB")              \
  X(SPACE, 8, "SPACE")          \
  X(COMMA, 9, "COMMA")          \
  X(AT, 10, "AT")               \
  X(DOT, 11, "DOT")             \
  X(SPREAD, 12, "SPREAD")       \
  X(PIPE, 13, "PIPE")           \
  X(SLASH, 14, "SLASH")         \
  X(EQUALS, 15, "EQUALS")       \
  X(SUB, 16, "SUB")             \
  X(AND, 17, "AND")             \
  X(QUOTE, 18, "QUOTE")         \
  X(DOLLAR, 19, "DOLLAR")       \
  X(STRING, 20, "STRING")       \
  X(BLOCKSTRING, 21, "BLOCKSTRING") \
  X(INTEGER, 22, "INTEGER")     \
  X(FLOAT, 23, "FLOAT")         \
  X(LPAREN, 24, "LPAREN")       \
  X(RPAREN, 25, "RPAREN")       \
  X(LBRACK, 26, "LBRACK")       \
  X(RBRACK, 27, "RBRACK")       \
  X(LBRACE, 28, "LBRACE")       \
  X(RBRACE, 29, "RBRACE")

#define QUORB_LEXER_KEYWORD_ENUMERATOR(member, value, text) member = value,
// A token kind. Kinds 6 to 9, 14 and 18 are never produced by the lexer
// (commas are skipped like blanks).
enum Keyword : int32_t { QUORB_LEXER_KEYWORDS(QUORB_LEXER_KEYWORD_ENUMERATOR) };
#undef QUORB_LEXER_KEYWORD_ENUMERATOR

// The kind's name ("IDENT", "EOF"); "Keyword(<n>)" outside 0 to 29.
std::string String(Keyword k);

}  // namespace quorb::pkg::lexer::keyword

#endif  // QUORB_PKG_LEXER_KEYWORD_KEYWORD_H_
