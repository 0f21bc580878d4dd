/*
 * Runs the lexer over small in-memory texts and compares token kinds, values, error texts and
 * positions with expected ones. The stream and position tests share a helper that reads to the end
 * of the text or the first error and hands back the tokens with a joined text. The error test
 * drives a lexer by hand instead, because it looks inside the error object at its message, line
 * and column. Tokens only view their source, so the checks made after reading depend on what is
 * still alive by then.
 */
#include "gql/schema/schema_lexer/schema_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorb::gql::schema::schema_lexer {
namespace {

// Outlives the lexer that filled it, so the views inside tokens may no longer be readable. The
// joined text is built while they still are, which makes it the member to compare for decoded
// strings.
struct Read {
  std::vector<Token> tokens;
  std::string values;  // "Kind(value)" texts joined by blanks
  std::string error;   // the first error's text, or ""
};

// Reads tokens up to EOF or the first error.
Read ReadAll(const schema_ast::Source& src) {
  Lexer lx(src);
  Read r;
  // The cap ends the test if a lexer never reaches the end of the text.
  for (int i = 0; i < 1000; ++i) {
    auto [tok, err] = lx.ReadToken();
    r.tokens.push_back(tok);
    if (!r.values.empty()) r.values += ' ';
    // Appended before the error is looked at, so a failing text still shows its last token: a name
    // followed by a stray character ends in "Invalid". Copying here also matters because decoding
    // buffers are reused after a few tokens.
    r.values += tok.String();
    if (err) {
      r.error = err->Text();
      break;
    }
    if (tok.Kind == TokenType::kEOF) break;
  }
  return r;
}

TEST(SchemaLexerTest, KindTexts) {
  EXPECT_EQ(Name(TokenType::kCurlyBracketClose), "CurlyBracketClose");
  EXPECT_EQ(String(TokenType::kCurlyBracketClose), "}");
  EXPECT_EQ(String(TokenType::kVerticalBar), "|");
  EXPECT_EQ(String(TokenType::kEOF), "<EOF>");
  // 22 is one past kComment and -1 is one below kInvalid, so both fall outside the enum and are
  // printed as plain numbers.
  EXPECT_EQ(Name(static_cast<TokenType>(22)), "Unknown 22");
  EXPECT_EQ(String(static_cast<TokenType>(-1)), "Unknown -1");
  Token t{TokenType::kLiteral, "foo", {}};
  EXPECT_EQ(t.String(), "Literal(foo)");
  // An empty value leaves out the parentheses altogether.
  t = Token{TokenType::kEOF, "", {}};
  EXPECT_EQ(t.String(), "EOF");
}

TEST(SchemaLexerTest, TokenStreams) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A number ends at the first character that cannot continue it, so 12ab is an Int and a Literal.
  // A lone surrogate escape decodes to U+FFFD, the bytes EF BF BD. In block strings \n stays two
  // characters and only the escaped triple quote is decoded; the four blanks shared by "a" and "b"
  // go, leaving two before "b".
  const Case cases[] = {
      {"", "EOF"},
      {"type Query { a: [Int!]! }",
       "Literal(type) Literal(Query) CurlyBracketOpen Literal(a) Colon SquareBracketOpen Literal(Int) Bang "
       "SquareBracketClose Bang CurlyBracketClose EOF"},
      {"( ) $ = @ | ... & ,,,", "ParenOpen ParenClose DollarSign Equal AtSign VerticalBar TripleDot Ampersand EOF"},
      {"-0 0.5e+3 12ab 1E5 -7", "Int(-0) Float(0.5e+3) Int(12) Literal(ab) Float(1E5) Int(-7) EOF"},
      {"# one\n# two\nx # end", "Literal(x) EOF"},
      {"\"a\\tb\" \"\\u00e9\" \"\\ud800\"", "String(a\tb) String(\xC3\xA9) String(\xEF\xBF\xBD) EOF"},
      {"\"tab\there\"", "String(tab\there) EOF"},
      {"\"\"", "String EOF"},
      {"\"\"\"\n    a\n      b\n    \"\"\"", "BlockString(a\n  b) EOF"},
      {"\"\"\"x\n    a\n\"\"\"", "BlockString(x\n    a) EOF"},
      {"\"\"\"a \\\"\"\" b\"\"\"", "BlockString(a \"\"\" b) EOF"},
      {"\"\"\"a\\nb\"\"\"", "BlockString(a\\nb) EOF"},
      {"\"\"\"\r\n  x\r\n\"\"\"", "BlockString(x) EOF"},
      {"na\xC3\xA9", "Literal(na) Invalid"},
  };
  for (const auto& c : cases) {
    schema_ast::Source src{"f", "", c.in};
    EXPECT_EQ(ReadAll(src).values, c.want) << c.in;
  }
}

TEST(SchemaLexerTest, Errors) {
  struct Case {
    std::string in;
    std::string message;
    int64_t line, column;
  };
  // Columns point at the offending character, not at the token's start: 0123 fails at column 2,
  // the digit after the zero, and 1e+ at column 4, one past the end of the text.
  const Case cases[] = {
      {"..", "Cannot parse the unexpected character \".\".", 1, 1},
      {"a .", "Cannot parse the unexpected character \".\".", 1, 3},
      {"\x01", "Cannot contain the invalid character \"\\u0001\"", 1, 1},
      {"\x1f", "Cannot contain the invalid character \"\\u0031\"", 1, 1},
      {"'a'", "Unexpected single quote character ('), did you mean to use a double quote (\")?", 1, 1},
      {"\xC3\xA9", "Cannot parse the unexpected character \"\xC3\x83\".", 1, 1},
      {"%", "Cannot parse the unexpected character \"%\".", 1, 1},
      {"0123", "Invalid number, unexpected digit after 0: \"1\".", 1, 2},
      {"-", "Invalid number, expected digit but got: <EOF>.", 1, 2},
      {"1.x", "Invalid number, expected digit but got: \"x\".", 1, 3},
      {"1e+", "Invalid number, expected digit but got: <EOF>.", 1, 4},
      {"\"a\x02\"", "Invalid character within String: \"\\u0002\".", 1, 3},
      {"\"\\", "Invalid character escape sequence.", 1, 3},
      {"\"\\x\"", "Invalid character escape sequence: \\x.", 1, 3},
      {"\"\\u12\"", "Invalid character escape sequence: \\u12\".", 1, 3},
      {"\"\\u12G4\"", "Invalid character escape sequence: \\u12G4.", 1, 3},
      {"\"abc\ndef\"", "Unterminated string.", 1, 5},
      {"\"abc", "Unterminated string.", 1, 5},
      {"\"\"\"abc", "Unterminated string.", 1, 7},
      {"\"\"\"a\x03\"\"\"", "Invalid character within String: \"\\u0003\".", 1, 5},
  };
  for (const auto& c : cases) {
    schema_ast::Source src{"file.graphql", "svc", c.in};
    Lexer lx(src);
    gqltypes::ErrorRef err;
    // Several reads are needed because good tokens may come first, as in "a ."; the bound guards
    // against a lexer that yields neither an error nor EOF.
    for (int i = 0; i < 10 && !err; ++i) {
      auto r = lx.ReadToken();
      err = r.second;
      if (!err && r.first.Kind == TokenType::kEOF) break;
    }
    // Must be an ASSERT: the lines below dereference the error, and the next one guards the index
    // into Locations in the same way.
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->Message, c.message) << c.in;
    ASSERT_EQ(err->Locations.size(), 1u);
    EXPECT_EQ(err->Locations[0].Line, c.line) << c.in;
    EXPECT_EQ(err->Locations[0].Column, c.column) << c.in;
    EXPECT_EQ(err->Text(), c.message + "\n\tsubgraph:  svc\n\tlocation:  file.graphql:" + std::to_string(c.line) + ":" +
                               std::to_string(c.column) + "\n")
        << c.in;
  }
}

TEST(SchemaLexerTest, Positions) {
  // Empty text: EOF at 1:1, offsets 0.
  auto r = ReadAll({"f", "", ""});
  // The source was a temporary and is gone by now, so only the numbers of the position may be read
  // here.
  EXPECT_EQ(r.tokens[0].Position.Line, 1);
  EXPECT_EQ(r.tokens[0].Position.Column, 1);
  EXPECT_EQ(r.tokens[0].Position.Start, 0);
  EXPECT_EQ(r.tokens[0].Position.End, 0);

  // A byte-order character counts as one character.
  r = ReadAll({"f", "", "\xEF\xBB\xBFx"});
  EXPECT_EQ(r.tokens[0].Position.Column, 2);
  EXPECT_EQ(r.tokens[0].Position.Start, 1);

  // Every line ending starts a new line at column 1.
  for (std::string nl : {"\r\n", "\r", "\n"}) {
    r = ReadAll({"f", "", "a" + nl + "  b"});
    EXPECT_EQ(r.tokens[1].Position.Line, 2);
    EXPECT_EQ(r.tokens[1].Position.Column, 3);
  }

  // A string covers its quotes; its column is that of its first character.
  r = ReadAll({"f", "", "  \"abc\""});
  // The quotes sit at offsets 2 and 6, so the exclusive end is 7. Column 4 belongs to the letter
  // a, one after the quote.
  EXPECT_EQ(r.tokens[0].Position.Start, 2);
  EXPECT_EQ(r.tokens[0].Position.End, 7);
  EXPECT_EQ(r.tokens[0].Position.Column, 4);

  // Columns count characters, not bytes.
  r = ReadAll({"f", "", "\"\xC3\xA9\xC3\xA9\" x"});
  // Quote, two characters, quote and blank take offsets 0 to 4, so x is at 5. Counted in bytes it
  // would be at 7.
  EXPECT_EQ(r.tokens[1].Position.Column, 6);
  EXPECT_EQ(r.tokens[1].Position.Start, 5);

  // A block string spanning lines: position of its first character; the
  // next token's line counts the lines inside.
  r = ReadAll({"f", "", "x \"\"\"a\nb\"\"\" y"});
  EXPECT_EQ(r.tokens[1].Position.Line, 1);
  EXPECT_EQ(r.tokens[1].Position.Column, 6);
  EXPECT_EQ(r.tokens[1].Position.Start, 2);
  EXPECT_EQ(r.tokens[2].Position.Line, 2);
  EXPECT_EQ(r.tokens[2].Position.Column, 6);

  // DocPosition carries file and service.
  // Tokens refer to their source, so it outlives them.
  const schema_ast::Source named{"schema", "svc", "\n x"};
  r = ReadAll(named);
  auto p = r.tokens[0].DocPosition();
  EXPECT_EQ(p, (schema_ast::Position{2, 2, "schema", "svc"}));
}

}  // namespace
}  // namespace quorb::gql::schema::schema_lexer
