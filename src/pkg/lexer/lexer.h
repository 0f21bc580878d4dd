// The GraphQL lexer.
//
// Turns the bytes of a document's input into tokens (token/token.h): a kind
// (keyword/keyword.h), a byte range into the input and a text position. The
// lexer never fails: every byte sequence lexes into some token, and syntax
// checking is left to the parser (pkg/astparser).
//
// The accepted language is GraphQL with these lexical rules of this system,
// which the printer relies on (it writes literals back byte for byte):
//   - Blanks are tab, line feed, carriage return, space and comma.
//   - Names run over A-Z a-z 0-9 _ and -; any byte that starts no other token
//     (`+`, `%`, control bytes, every byte of 128 or more, ...) begins a name.
//   - A NUL byte where a token would start gives an EOF token whose range is
//     that byte (the end of the input gives an empty one); the parser refuses
//     it, so that text after a NUL byte cannot hide from it.
//   - Numbers: digits, then optionally `.` and digits, an exponent letter, a
//     sign and digits. `1e-5`, `1E+5` and `1.5e-3` are single FLOAT tokens;
//     leading zeros are kept (`007` is an INTEGER); a minus sign before a
//     number is a SUB token of its own.
//   - A single-line string's range is exactly the bytes between its quotes;
//     escapes stay as written. An unterminated one ends at the first
//     unescaped line break or at the end of the input (which the parser
//     refuses). Inside strings of either kind a NUL byte is content.
//   - A block string's range is its content with leading and trailing
//     blanks and blank lines trimmed; escapes stay as written and no common
//     indentation is removed. A backslash keeps only a quote that follows it
//     directly from counting toward the closing three: `\` then a line
//     break and three quotes ends the string after the backslash.
//   - `#` starts a comment to the end of the line (a line feed or carriage
//     return; a NUL byte is part of the comment); consecutive comment lines
//     (blank lines between them included) are one COMMENT token, so a
//     COMMENT token is never followed directly by another.
//
// Positions count bytes: lines and columns start at 1, a line feed starts a
// new line, every other byte (carriage returns and each byte of a multi-byte
// character included) is one column.
#ifndef QUORB_PKG_LEXER_LEXER_H_
#define QUORB_PKG_LEXER_LEXER_H_

#include <cstddef>
#include <vector>

#include "pkg/ast/input.h"
#include "pkg/lexer/token/token.h"

namespace quorb::pkg::lexer {

// Reads tokens from an input. The lexer keeps no cursor of its own: it reads
// and advances the input's `InputPosition` and `TextPosition` (LineStart and
// CharStart are the line and column of the next byte), so binding a second
// lexer to the same input continues where the first stopped, and reading an
// input again needs the input reset first. It reads no further than the
// input's `Length`.
//
// Read and ReadTokens into an array allocate nothing; ReadTokens into a
// vector allocates only to grow it. Names, blanks, strings and comments are
// scanned sixteen bytes at a time where the processor allows (scan.h);
// ReadTokens classifies 64 bytes at a time into bit masks while that many
// remain (32 bytes per comparison on x86-64 processors with AVX2, chosen
// once at start-up) and reads blanks, names, punctuation and integers from
// them. A lexer and its input belong to one thread at a time.
class Lexer {
 public:
  // Binds the lexer to `input`, which must outlive the reads; the cursor is
  // not touched.
  void SetInput(ast::Input* input) { input_ = input; }

  // The next token; the cursor moves past it. At the end of the input an
  // EOF token with an empty range, again and again without moving.
  token::Token Read();

  // What ReadTokens wrote.
  struct TokenCount {
    size_t tokens = 0;    // the EOF token included
    size_t comments = 0;  // COMMENT tokens among them
  };

  // Reads tokens as Read does into out[0], out[1], ... until `max` tokens
  // are written or the first EOF token is (which is then the last one
  // counted). Allocates nothing; the cursor stays after the last token
  // written, so the next call goes on from there.
  TokenCount ReadTokens(token::Token* out, size_t max);
  // ReadTokens without the paths for particular processors (on x86-64 with
  // AVX2, ReadTokens classifies 32 bytes at a time): the same tokens, so
  // that tests can hold both to Read.
  TokenCount ReadTokensPortable(token::Token* out, size_t max);

  // Reads tokens as Read does into out[0], out[1], ... up to and including
  // the first EOF token. `out` serves as storage: elements past the count
  // keep whatever they held, and `out` grows (never shrinks) only when it is
  // full, so a reused vector allocates nothing once it has reached its
  // working size.
  TokenCount ReadTokens(std::vector<token::Token>& out);

 private:
  ast::Input* input_ = nullptr;
};

}  // namespace quorb::pkg::lexer

#endif  // QUORB_PKG_LEXER_LEXER_H_
