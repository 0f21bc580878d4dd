/*
 * Checks the lexer in its default mode, without the GraphQL flag, by reading short texts and
 * comparing what comes out. The helper turns a whole token stream into strings, so that a table
 * row can state kinds, values and positions at once. Successful texts are compared token by token;
 * for failing texts just the final error entry counts. What the flattened form hides, such as the
 * offsets of a good token or a second read after an error, has tests that call the lexer directly.
 */
#include "gql/access/access_lexer/access_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorb::gql::access::access_lexer {
namespace {

// Every token of a text as "<String form>@<line>:<column>", up to EOF or
// the first error, which ends the list as "error <text> @<start>-<end>".
std::vector<std::string> Lex(std::string_view text, std::string_view name = "") {
  Source src{name, text};
  Lexer lexer(&src);
  std::vector<std::string> out;
  // The bound ends the test if the lexer never reaches EOF; the texts below give far fewer than
  // 100 tokens.
  for (int i = 0; i < 100; ++i) {
    auto [t, err] = lexer.ReadToken();
    if (err) {
      EXPECT_EQ(t.Kind, TokenType::kInvalid);
      EXPECT_TRUE(t.Value.empty());
      out.push_back("error " + err.Text() + " @" + std::to_string(t.Position.Start) + "-" +
                    std::to_string(t.Position.End) + " col " + std::to_string(t.Position.Column));
      break;
    }
    out.push_back(t.String() + "@" + std::to_string(t.Position.Line) + ":" + std::to_string(t.Position.Column));
    if (t.Kind == TokenType::kEOF) break;
  }
  return out;
}

using V = std::vector<std::string>;

TEST(LexerTest, Tokens) {
  struct Case {
    std::string_view text;
    V tokens;
  };
  const Case cases[] = {
      {"query{a,b}", {"Name(query)@1:1", "CurlyBracketOpen@1:6", "Name(a)@1:7", "Name(b)@1:9",
                      "CurlyBracketClose@1:10", "EOF@1:11"}},
      {"\xEF\xBB\xBFq", {"Name(q)@1:2", "EOF@1:3"}},
      {"a\r\nb", {"Name(a)@1:1", "Name(b)@2:1", "EOF@2:2"}},
      {"a\rb", {"Name(a)@1:1", "Name(b)@2:1", "EOF@2:2"}},
      {"a\n\rb", {"Name(a)@1:1", "Name(b)@3:1", "EOF@3:2"}},
      {"# note\nuser", {"Name(user)@2:1", "EOF@2:5"}},
      {"a # note", {"Name(a)@1:1", "EOF@1:9"}},
      {"*(depth: -3)", {"Wildcard(*)@1:1", "ParenOpen@1:2", "Name(depth)@1:3", "Colon@1:8", "Int(-3)@1:10",
                        "ParenClose@1:12", "EOF@1:13"}},
      {"...[]", {"Dot@1:1", "Dot@1:2", "Dot@1:3", "SquareBracketOpen@1:4", "SquareBracketClose@1:5", "EOF@1:6"}},
      {"1e+5 -0 12ab 1.5E3 0.0", {"Float(1e+5)@1:1", "Int(-0)@1:6", "Int(12)@1:9", "Name(ab)@1:11",
                                  "Float(1.5E3)@1:14", "Float(0.0)@1:20", "EOF@1:23"}},
      {"_a9 Z", {"Name(_a9)@1:1", "Name(Z)@1:5", "EOF@1:6"}},
      // Characters, not bytes: é is one column.
      {"\"é\" x", {"String(é)@1:2", "Name(x)@1:5", "EOF@1:6"}},
      {R"("a\tb\u0041\"\\\/")", {"String(a\tbA\"\\/)@1:2", "EOF@1:19"}},
      {"\"\"", {"String@1:2", "EOF@1:3"}},
      {"\"\"\"\n    a\n      b\n\"\"\"", {"BlockString(a\n  b)@1:4", "EOF@4:4"}},
      {"\"\"\"x\n    y\"\"\"", {"BlockString(x\n    y)@1:4", "EOF@2:9"}},
      {"\"\"\"a\\\"\"\"b\"\"\"", {"BlockString(a\"\"\"b)@1:4", "EOF@1:13"}},
      {"\"\"\"a\r\nb\"\"\"\nname", {"BlockString(a\nb)@1:4", "Name(name)@3:1", "EOF@3:5"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", {"EOF@1:3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lex(c.text), c.tokens) << c.text;
}

// The flattened form leaves out an empty value, so this checks it directly. Start and End enclose
// both quotes, 0 to 2, although the reported column of such a token is 2.
TEST(LexerTest, EmptyStringHasEmptyValue) {
  Source src{"", "\"\""};
  Lexer lexer(&src);
  auto [t, err] = lexer.ReadToken();
  ASSERT_FALSE(err);
  EXPECT_EQ(t.Kind, TokenType::kString);
  EXPECT_EQ(t.Value, "");
  EXPECT_EQ(t.Position.Start, 0);
  EXPECT_EQ(t.Position.End, 2);
}

TEST(LexerTest, Errors) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string last;
  };
  // Equal offsets such as @2-2 mean that the failing character was not consumed. For a bad escape
  // the cursor stays just after the backslash: the quote and the backslash take offsets 0 and 1,
  // giving @0-2 and column 3.
  const Case cases[] = {
      {"a\n\n  \"abc", "admin", "error admin:3: Unterminated string. @5-9 col 7"},
      {"\"abc\ndef\"", "", "error input:1: Unterminated string. @0-4 col 5"},
      {"01", "", "error input:1: Invalid number, unexpected digit after 0: \"1\". @0-1 col 2"},
      {"-", "", "error input:1: Invalid number, expected digit but got: <EOF>. @0-1 col 2"},
      {"1. ", "", "error input:1: Invalid number, expected digit but got: \" \". @0-2 col 3"},
      {"1e", "", "error input:1: Invalid number, expected digit but got: <EOF>. @0-2 col 3"},
      {"-x", "", "error input:1: Invalid number, expected digit but got: \"x\". @0-1 col 2"},
      {"'a'", "", "error input:1: Unexpected single quote character ('), did you mean to use a double quote (\")? @0-0 col 1"},
      {"a !", "", "error input:1: Cannot parse the unexpected character \"!\". @2-2 col 3"},
      {"$", "", "error input:1: Cannot parse the unexpected character \"$\". @0-0 col 1"},
      {"é", "", "error input:1: Cannot parse the unexpected character \"é\". @0-0 col 1"},
      {"\xff", "", "error input:1: Cannot parse the unexpected character \"\xEF\xBF\xBD\". @0-0 col 1"},
      {"\x07", "", "error input:1: Cannot contain the invalid character \"\\u0007\" @0-0 col 1"},
      {"\"a\x01\"", "", "error input:1: Invalid character within String: \"\\u0001\". @0-2 col 3"},
      {"\"\"\"a\x02\"\"\"", "", "error input:1: Invalid character within String: \"\\u0002\". @0-4 col 5"},
      {"\"\\q\"", "", "error input:1: Invalid character escape sequence: \\q. @0-2 col 3"},
      {"\"\\", "", "error input:1: Invalid character escape sequence. @0-2 col 3"},
      {"\"\\u12", "", "error input:1: Invalid character escape sequence: \\u12. @0-2 col 3"},
      {"\"\\u0041", "", "error input:1: Invalid character escape sequence: \\u0041. @0-2 col 3"},
      {"\"\\u00G1xyz\"", "", "error input:1: Invalid character escape sequence: \\u00G1. @0-2 col 3"},
      {"\"\"\"abc", "", "error input:1: Unterminated string. @0-6 col 7"},
      // A bad byte and U+FEFF each count as one character.
      {"\xEF\xBB\xBF\xff!", "", "error input:1: Cannot parse the unexpected character \"\xEF\xBF\xBD\". @1-1 col 2"},
      {"\"\xff\" !", "", "error input:1: Cannot parse the unexpected character \"!\". @4-4 col 5"},
  };
  for (const Case& c : cases) {
    V got = Lex(c.text, c.name);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.last) << c.text;
  }
}

// A lexer that stepped over the bad character would return EOF on the second read; here both reads
// must give the same error.
TEST(LexerTest, CursorStaysOnTheError) {
  Source src{"", "!"};
  Lexer lexer(&src);
  for (int i = 0; i < 2; ++i) {
    auto [t, err] = lexer.ReadToken();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "input:1: Cannot parse the unexpected character \"!\".");
  }
}

TEST(TokenTypeTest, Names) {
  EXPECT_EQ(TokenTypeName(TokenType::kEOF), "EOF");
  EXPECT_EQ(TokenTypeString(TokenType::kEOF), "<EOF>");
  EXPECT_EQ(TokenTypeString(TokenType::kInvalid), "<Invalid>");
  EXPECT_EQ(TokenTypeString(TokenType::kCurlyBracketOpen), "{");
  EXPECT_EQ(TokenTypeString(TokenType::kWildcard), "*");
  EXPECT_EQ(TokenTypeName(TokenType::kWildcard), "Wildcard");
  EXPECT_EQ(TokenTypeString(TokenType::kName), "Name");
  // 24 is one past kSpread, the last enumerator, so a new kind with that value has to move this
  // check.
  EXPECT_EQ(TokenTypeName(static_cast<TokenType>(24)), "Unknown 24");
  EXPECT_EQ(TokenTypeString(static_cast<TokenType>(-1)), "Unknown -1");
}

}  // namespace
}  // namespace quorb::gql::access::access_lexer
