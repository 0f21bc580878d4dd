// The reserved words of GraphQL that the parser looks for inside names.
#ifndef QUORB_PKG_LEXER_IDENTKEYWORD_IDENTKEYWORD_H_
#define QUORB_PKG_LEXER_IDENTKEYWORD_IDENTKEYWORD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorb::pkg::lexer::identkeyword {

// X(member, value, word in the source). `NULL` is a macro of the C library,
// so the word "null" is the member NULL_; its text form is still "NULL".
#define QUORB_LEXER_IDENT_KEYWORDS(X)  \
  X(UNDEFINED, 0, "", "UNDEFINED")     \
  X(ON, 1, "on", "ON")                 \
  X(TRUE, 2, "true", "TRUE")           \
  X(FALSE, 3, "false", "FALSE")        \
  X(NULL_, 4, "null", "NULL")          \
  X(QUERY, 5, "query", "QUERY")        \
  X(MUTATION, 6, "mutation", "MUTATION") \
  X(SUBSCRIPTION, 7, "subscription", "SUBSCRIPTION") \
  X(FRAGMENT, 8, "fragment", "FRAGMENT") \
  X(IMPLEMENTS, 9, "implements", "IMPLEMENTS") \
  X(SCHEMA, 10, "schema", "SCHEMA")    \
  X(SCALAR, 11, "scalar", "SCALAR")    \
  X(TYPE, 12, "type", "TYPE")          \
  X(INTERFACE, 13, "interface", "INTERFACE") \
  X(UNION, 14, "union", "UNION")       \
  X(ENUM, 15, "enum", "ENUM")          \
  X(INPUT, 16, "input", "INPUT")       \
  X(DIRECTIVE, 17, "directive", "DIRECTIVE") \
  X(EXTEND, 18, "extend", "EXTEND")    \
  X(REPEATABLE, 19, "repeatable", "REPEATABLE")

#define QUORB_LEXER_IDENT_KEYWORD_ENUMERATOR(member, value, word, text) member = value,
// A reserved word; UNDEFINED for any other name.
enum IdentKeyword : int32_t { QUORB_LEXER_IDENT_KEYWORDS(QUORB_LEXER_IDENT_KEYWORD_ENUMERATOR) };
#undef QUORB_LEXER_IDENT_KEYWORD_ENUMERATOR

// The capitalised name ("FRAGMENT"); "IdentKeyword(<n>)" outside 0 to 19.
std::string String(IdentKeyword k);

// The reserved word that equals the literal exactly (byte for byte,
// case-sensitive, whole literal); UNDEFINED for anything else, the empty
// literal included. Allocates nothing. Inline: the parser asks it for most
// names it reads.
inline IdentKeyword KeywordFromLiteral(std::string_view literal) {
  // The length and the first byte leave at most one word to compare, with
  // a comparison of known length.
  const auto is = [&]<size_t n>(const char (&word)[n], IdentKeyword k) {
    return std::memcmp(literal.data(), word, n - 1) == 0 ? k : UNDEFINED;
  };
  switch (literal.size()) {
    case 2:
      return is("on", ON);
    case 4:
      switch (literal[0]) {
        case 't':
          return literal[1] == 'r' ? is("true", TRUE) : is("type", TYPE);
        case 'n':
          return is("null", NULL_);
        case 'e':
          return is("enum", ENUM);
        default:
          return UNDEFINED;
      }
    case 5:
      switch (literal[0]) {
        case 'f':
          return is("false", FALSE);
        case 'q':
          return is("query", QUERY);
        case 'u':
          return is("union", UNION);
        case 'i':
          return is("input", INPUT);
        default:
          return UNDEFINED;
      }
    case 6:
      switch (literal[0]) {
        case 's':
          return literal[1] == 'c' && literal[2] == 'h' ? is("schema", SCHEMA) : is("scalar", SCALAR);
        case 'e':
          return is("extend", EXTEND);
        default:
          return UNDEFINED;
      }
    case 8:
      switch (literal[0]) {
        case 'm':
          return is("mutation", MUTATION);
        case 'f':
          return is("fragment", FRAGMENT);
        default:
          return UNDEFINED;
      }
    case 9:
      switch (literal[0]) {
        case 'i':
          return is("interface", INTERFACE);
        case 'd':
          return is("directive", DIRECTIVE);
        default:
          return UNDEFINED;
      }
    case 10:
      switch (literal[0]) {
        case 'i':
          return is("implements", IMPLEMENTS);
        case 'r':
          return is("repeatable", REPEATABLE);
        default:
          return UNDEFINED;
      }
    case 12:
      return is("subscription", SUBSCRIPTION);
    default:
      return UNDEFINED;
  }
}

}  // namespace quorb::pkg::lexer::identkeyword

#endif  // QUORB_PKG_LEXER_IDENTKEYWORD_IDENTKEYWORD_H_
