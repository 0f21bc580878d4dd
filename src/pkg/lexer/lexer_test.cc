#include "pkg/lexer/lexer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lexer/identkeyword/identkeyword.h"
#include "pkg/lexer/keyword/keyword.h"

namespace quorb::pkg::lexer {
namespace {

using keyword::Keyword;

// Lexes the text to the first EOF and returns "KIND literal" per token.
std::vector<std::string> Lex(std::string_view text) {
  ast::Input input;
  EXPECT_FALSE(input.ResetInputBytes(text));
  Lexer lexer;
  lexer.SetInput(&input);
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    const token::Token tok = lexer.Read();
    out.push_back(keyword::String(tok.Keyword) + " " + std::string(input.ByteSlice(tok.Literal)));
    if (tok.Keyword == keyword::EOF_) break;
  }
  return out;
}

using Tokens = std::vector<std::string>;

TEST(LexerTest, TokenKindsAndLiterals) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"query{a}", {"IDENT query", "LBRACE {", "IDENT a", "RBRACE }", "EOF "}},
      {",a,,\t\r\n b,", {"IDENT a", "IDENT b", "EOF "}},
      {"! $ & ( ) - : = @ [ ] { | }",
       {"BANG !", "DOLLAR $", "AND &", "LPAREN (", "RPAREN )", "SUB -", "COLON :", "EQUALS =", "AT @",
        "LBRACK [", "RBRACK ]", "LBRACE {", "PIPE |", "RBRACE }", "EOF "}},
      {"foo-bar", {"IDENT foo-bar", "EOF "}},
      {"-5", {"SUB -", "INTEGER 5", "EOF "}},
      {"$-x", {"DOLLAR $", "SUB -", "IDENT x", "EOF "}},
      {"%", {"IDENT %", "EOF "}},
      {"+5 a*b", {"IDENT +5", "IDENT a", "IDENT *b", "EOF "}},
      {"\xEF\xBB\xBFquery", {"IDENT \xEF", "IDENT \xBB", "IDENT \xBFquery", "EOF "}},
      // Numbers; signed exponents belong to the number.
      {"007 1.5", {"INTEGER 007", "FLOAT 1.5", "EOF "}},
      {"1e-5 1E+5 1e5", {"FLOAT 1e-5", "FLOAT 1E+5", "FLOAT 1e5", "EOF "}},
      {"1.5e-5 1.5-5 1.5e+3", {"FLOAT 1.5e-5", "FLOAT 1.5-5", "FLOAT 1.5e+3", "EOF "}},
      {"1. 1.e 1e", {"FLOAT 1.", "FLOAT 1.e", "FLOAT 1e", "EOF "}},
      {"1..2", {"FLOAT 1.", "DOT .", "INTEGER 2", "EOF "}},
      {"1ea", {"FLOAT 1e", "IDENT a", "EOF "}},
      // Dots.
      {"... .. ....", {"SPREAD ...", "DOT .", "DOT .", "SPREAD ...", "DOT .", "EOF "}},
      // Single-line strings keep their exact bytes; escapes stay raw.
      {R"("  a b  ")", {"STRING   a b  ", "EOF "}},
      {R"("   ")", {"STRING    ", "EOF "}},
      {R"("a\"b" x)", {R"(STRING a\"b)", "IDENT x", "EOF "}},
      {R"("a\\" x)", {R"(STRING a\\)", "IDENT x", "EOF "}},
      {R"("" x)", {"STRING ", "IDENT x", "EOF "}},
      {"\"abc\nx", {"STRING abc", "IDENT x", "EOF "}},
      {"\"ab\\\ncd\" x", {"STRING ab\\\ncd", "IDENT x", "EOF "}},
      {"\"abc", {"STRING abc", "EOF "}},
      // Block strings are trimmed of blanks and blank lines.
      {R"("""  x  """)", {"BLOCKSTRING x", "EOF "}},
      {"\"\"\"\nx\n\"\"\"", {"BLOCKSTRING x", "EOF "}},
      {"\"\"\"\n  a\n    b\n\"\"\"", {"BLOCKSTRING a\n    b", "EOF "}},
      {R"("""a\"""" x)", {R"(BLOCKSTRING a\")", "IDENT x", "EOF "}},
      {R"("""say "hi" """)", {R"(BLOCKSTRING say "hi")", "EOF "}},
      {"\"\"\" x ", {"BLOCKSTRING x", "EOF "}},
      // A backslash escapes only a quote that follows it directly; a blank
      // or line break after it leaves the closing quotes to close.
      {"\"\"\"a\\\n\"\"\" x", {"BLOCKSTRING a\\", "IDENT x", "EOF "}},
      {"\"\"\"a\\\r\n  \"\"\" x", {"BLOCKSTRING a\\", "IDENT x", "EOF "}},
      {R"("""a\ """ x)", {R"(BLOCKSTRING a\)", "IDENT x", "EOF "}},
      {"\"\"\"a\\\t\"\"\" x", {"BLOCKSTRING a\\", "IDENT x", "EOF "}},
      {R"("""a\\""" x)", {R"(BLOCKSTRING a\\)", "IDENT x", "EOF "}},
      {R"("""a\x""" x)", {R"(BLOCKSTRING a\x)", "IDENT x", "EOF "}},
      {R"("""\"\"" x""" y)", {R"(BLOCKSTRING \"\"" x)", "IDENT y", "EOF "}},
      // A backslash is content: the blanks before it are trimmed, it stays.
      {"\"\"\"\\\nx\"\"\"", {"BLOCKSTRING \\\nx", "EOF "}},
      {"\"\"\"\n  \\lue\n\"\"\"", {"BLOCKSTRING \\lue", "EOF "}},
      {"\"\"\" \t\\\\ x \"\"\"", {"BLOCKSTRING \\\\ x", "EOF "}},
      // A quote is content: it ends a run of blanks like any other byte.
      {R"("""a " """)", {R"(BLOCKSTRING a ")", "EOF "}},
      {R"("""  " """)", {R"(BLOCKSTRING ")", "EOF "}},
      {R"("""a  "" """ x)", {R"(BLOCKSTRING a  "")", "IDENT x", "EOF "}},
      {R"("""a "")", {R"(BLOCKSTRING a "")", "EOF "}},
      // Comments: consecutive lines join; blank lines between them too.
      {"# one\n  # two\n{", {"COMMENT # one\n  # two", "LBRACE {", "EOF "}},
      {"# one\r\n\r\n# two\nx", {"COMMENT # one\r\n\r\n# two", "IDENT x", "EOF "}},
      {"a # c\nb", {"IDENT a", "COMMENT # c", "IDENT b", "EOF "}},
      {"#", {"COMMENT #", "EOF "}},
      // NUL: an EOF token of one byte where a token would start; inside a
      // string or a comment it is content.
      {std::string("a\0b", 3), {"IDENT a", std::string("EOF \0", 5)}},
      {std::string("\"x\0\" y", 6), {std::string("STRING x\0", 9), "IDENT y", "EOF "}},
      {std::string("\"\\\0\" y", 6), {std::string("STRING \\\0", 9), "IDENT y", "EOF "}},
      {std::string("\"\"\"\0 a\0\"\"\" y", 12), {std::string("BLOCKSTRING \0 a\0", 16), "IDENT y", "EOF "}},
      {std::string("#a\0#b", 5), {std::string("COMMENT #a\0#b", 13), "EOF "}},
      {std::string("#a\0b\n#c\0\nx", 10), {std::string("COMMENT #a\0b\n#c\0", 16), "IDENT x", "EOF "}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Lex(text), want) << "input: " << text;
  }
}

TEST(LexerTest, Positions) {
  struct Case {
    std::string text;
    int skip;  // tokens before the one checked
    std::string position;
  };
  const std::vector<Case> cases = {
      {"a\n  b", 1, "2:3-2:4"},
      {"\tb", 0, "1:2-1:3"},
      {"a\r\nb", 1, "2:1-2:2"},
      {"\"ab\"", 0, "1:1-1:5"},
      {"\"ab\nc", 0, "1:1-2:1"},
      {"\"\"\"a\nb\"\"\" c", 1, "2:6-2:7"},
      {"\xC3\xA9 x", 2, "1:4-1:5"},
      {"# a\n# b\n{", 1, "3:1-3:2"},
      {std::string("#\0\0\n b", 6), 1, "2:2-2:3"},
      {"...", 0, "1:1-1:4"},
      {"", 0, "1:1-1:1"},
  };
  for (const auto& c : cases) {
    ast::Input input;
    ASSERT_FALSE(input.ResetInputBytes(c.text));
    Lexer lexer;
    lexer.SetInput(&input);
    for (int i = 0; i < c.skip; ++i) lexer.Read();
    EXPECT_EQ(lexer.Read().TextPosition.String(), c.position) << "input: " << c.text;
  }
}

bool SameToken(const token::Token& a, const token::Token& b) {
  return a.Keyword == b.Keyword && a.Literal == b.Literal && a.TextPosition == b.TextPosition;
}

// ReadTokens, into a vector and in chunks into an array, against Read
// token by token, over `text` read up to `length` bytes.
void ExpectReadTokensMatchRead(const std::string& text, size_t length, std::vector<token::Token>& storage) {
  ast::Input input;
  ASSERT_FALSE(input.ResetInputBytes(text));
  input.Length = static_cast<int64_t>(length);
  Lexer lexer;
  lexer.SetInput(&input);
  std::vector<token::Token> want;
  size_t comments = 0;
  for (;;) {
    want.push_back(lexer.Read());
    if (want.back().Keyword == keyword::COMMENT) ++comments;
    if (want.back().Keyword == keyword::EOF_) break;
  }
  const int64_t end = input.InputPosition;
  const position::Position end_position = input.TextPosition;

  ASSERT_FALSE(input.ResetInputBytes(text));
  input.Length = static_cast<int64_t>(length);
  const Lexer::TokenCount count = lexer.ReadTokens(storage);
  ASSERT_EQ(count.tokens, want.size()) << "input: " << text;
  EXPECT_EQ(count.comments, comments) << "input: " << text;
  ASSERT_GE(storage.size(), count.tokens);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(SameToken(storage[i], want[i])) << "input: " << text << " token " << i << ": "
                                                << storage[i].String() << " want " << want[i].String();
  }
  EXPECT_EQ(input.InputPosition, end);
  EXPECT_EQ(input.TextPosition, end_position);

  // In chunks into an array, each call going on where the last stopped;
  // also without the processor-specific block reader.
  for (const auto& [chunk, portable] : {std::pair{size_t{1}, false}, std::pair{size_t{2}, false},
                                        std::pair{size_t{7}, false}, std::pair{size_t{1}, true},
                                        std::pair{size_t{7}, true}, std::pair{size_t{256}, true}}) {
    SCOPED_TRACE(portable ? "portable" : "processor's own");
    ASSERT_FALSE(input.ResetInputBytes(text));
    input.Length = static_cast<int64_t>(length);
    std::vector<token::Token> got;
    token::Token buf[256];
    size_t chunk_comments = 0;
    do {
      const Lexer::TokenCount n = portable ? lexer.ReadTokensPortable(buf, chunk) : lexer.ReadTokens(buf, chunk);
      ASSERT_GE(n.tokens, 1u);
      ASSERT_LE(n.tokens, chunk);
      got.insert(got.end(), buf, buf + n.tokens);
      chunk_comments += n.comments;
    } while (got.back().Keyword != keyword::EOF_ && got.size() <= want.size());
    ASSERT_EQ(got.size(), want.size()) << "input: " << text << " in chunks of " << chunk;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(SameToken(got[i], want[i])) << "input: " << text << " token " << i << " in chunks of " << chunk;
    }
    EXPECT_EQ(chunk_comments, comments);
    EXPECT_EQ(input.InputPosition, end);
  }
}

TEST(LexerTest, ReadTokensMatchesRead) {
  const std::vector<std::string> texts = {
      "query Q($a_rather_long_variable_name: [Int!]! = [1, -2.5e+3]) {\n"
      "  aliasOfAField: field_with_a_long_name(arg: \"str\\\"ing\", b: \"\"\"\n  block \" text\n\"\"\")\n"
      "  ... on T @skip(if: $a) { x }\r\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\ty # comment\n  # more\n}\n",
      std::string("a\0b", 3),
      std::string("#a\0#b\n\"x\0\" y", 13),
      "\"unterminated\n\"\"\" block runs to the end   ",
      "",
      "   \n\n  ",
  };
  std::vector<token::Token> storage;  // reused, as the parser reuses its list
  for (const std::string& text : texts) ExpectReadTokensMatchRead(text, text.size(), storage);
}

// Dots, spreads and numbers read from a block's masks where they fit in it
// and by ReadToken where they do not (integers whose digits run to the
// block's end, or that a name byte or a dot follows): each at every offset
// across the first block's end, after a name or a blank, followed by a
// blank, a name, a digit, a punctuation mark or a byte that starts a name.
TEST(LexerTest, ReadTokensMatchesReadForDotsAndNumbersAtEveryOffset) {
  const std::string_view tokens[] = {".",    "..",  "...", "....", "0",   "12",  "007",  "12.5", "1.",
                                     "3e5",  "4E-2", "12a", "1-2", "9_",  "..1", "1...", ".5",   "1,2",
                                     "1,",   "12)", "1\"", "1#",  "1$", "1e", "3E", "4_4", "5+5",
                                     "12345678901234567890123456789012345678901234567890123456789012345678"};
  const std::string_view afters[] = {"", " ", "x", "{", "\n", ".", "-", "9", "e", "\xc3\xa9"};
  std::vector<token::Token> storage;
  for (std::string_view token : tokens) {
    for (std::string_view after : afters) {
      for (size_t pad = 0; pad < 72; ++pad) {
        for (const char lead : {' ', 'a'}) {
          std::string text(pad, lead);
          text += token;
          text += after;
          text += std::string(80, ' ');  // room for a block past the token
          ExpectReadTokensMatchRead(text, text.size(), storage);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// ReadTokens reads 64-byte blocks through their masks, Read byte by byte:
// random texts of GraphQL's bytes, with runs as names and indentation have
// them, long enough for several blocks, some read only up to a shorter
// Length.
TEST(LexerTest, ReadTokensMatchesReadOnRandomText) {
  // The terminating NUL of the literal is one of the bytes.
  const char bytes[] = "aZ09_-$:{}()[]!@=|&.\"\\#., \t\r\n\n      +\x80\xff";
  const std::string alphabet(bytes, sizeof bytes);
  std::mt19937 rng(20261215);
  std::vector<token::Token> storage;
  for (int round = 0; round < 1500; ++round) {
    std::string text(rng() % 400, ' ');
    for (size_t i = 0; i < text.size(); ++i) {
      text[i] = (i > 0 && rng() % 2 == 0) ? text[i - 1] : alphabet[rng() % alphabet.size()];
    }
    const size_t length = round % 4 == 0 ? rng() % (text.size() + 1) : text.size();
    ExpectReadTokensMatchRead(text, length, storage);
    if (HasFatalFailure()) return;
  }
}

// The same on texts made of whole tokens as documents have them: names of
// every length (past a block's end too), punctuation, numbers, strings,
// comments, spreads, indentation and blank lines, written without blanks
// between them as often as with.
TEST(LexerTest, ReadTokensMatchesReadOnRandomTokens) {
  const std::vector<std::string> pieces = {
      "{", "}", "(", ")", "[", "]", ":", "!", "$", "@", "=", "|", "&", "-", "...", ".", "+x", "\xc3\xa9t\xc3\xa9",
      "12", "-3.5e+7", "0x", "1.", "\"str\"", "\"a\\\"b\"", "\"\"\"block \"\" text\n  line\"\"\"", "# comment",
      "on", "query", "_", "__typename", "a-b", std::string(1, '\0'), "\"unterminated\n",
  };
  const std::vector<std::string> blanks = {"", "", " ", "  ", "\n", "\n    ", "\r\n", ",", "\t", "\n\n\n  "};
  std::mt19937 rng(17);
  std::vector<token::Token> storage;
  for (int round = 0; round < 800; ++round) {
    std::string text;
    const size_t target = rng() % 700;
    while (text.size() < target) {
      if (rng() % 3 == 0) {
        // A name of 1 to 150 bytes.
        const size_t n = 1 + (rng() % 4 == 0 ? rng() % 150 : rng() % 12);
        text.push_back("aZ_"[rng() % 3]);
        for (size_t i = 1; i < n; ++i) text.push_back("abcXYZ019_-"[rng() % 11]);
      } else {
        const std::string& piece = pieces[rng() % pieces.size()];
        // The NUL piece only now and then, so that most texts run to the end.
        if (piece == std::string(1, '\0') && rng() % 8 != 0) continue;
        text += piece;
      }
      text += blanks[rng() % blanks.size()];
    }
    ExpectReadTokensMatchRead(text, text.size(), storage);
    if (HasFatalFailure()) return;
  }
}

TEST(LexerTest, EndOfInputRepeatsAndOtherLexerContinues) {
  ast::Input input;
  ASSERT_FALSE(input.ResetInputBytes("a b"));
  Lexer first;
  first.SetInput(&input);
  EXPECT_EQ(first.Read().Keyword, keyword::IDENT);
  Lexer second;
  second.SetInput(&input);
  const token::Token b = second.Read();
  EXPECT_EQ(input.ByteSlice(b.Literal), "b");
  for (int i = 0; i < 3; ++i) {
    const token::Token eof = second.Read();
    EXPECT_EQ(eof.Keyword, keyword::EOF_);
    EXPECT_EQ(eof.Literal.Start, 3u);
    EXPECT_EQ(eof.Literal.End, 3u);
  }
  EXPECT_EQ(input.InputPosition, 3);
}

TEST(LexerTest, ReadsNoFurtherThanLength) {
  ast::Input input;
  ASSERT_FALSE(input.ResetInputBytes("ab cd"));
  input.Length = 2;
  Lexer lexer;
  lexer.SetInput(&input);
  EXPECT_EQ(input.ByteSlice(lexer.Read().Literal), "ab");
  EXPECT_EQ(lexer.Read().Keyword, keyword::EOF_);
}

TEST(LexerTest, TokenText) {
  ast::Input input;
  ASSERT_FALSE(input.ResetInputBytes("\n  foo"));
  Lexer lexer;
  lexer.SetInput(&input);
  EXPECT_EQ(lexer.Read().String(), "token:: Keyword: IDENT, Pos: 2:3-2:6");
}

TEST(KeywordTest, TextForms) {
  EXPECT_EQ(keyword::String(keyword::UNDEFINED), "UNDEFINED");
  EXPECT_EQ(keyword::String(keyword::EOF_), "EOF");
  EXPECT_EQ(keyword::String(keyword::BLOCKSTRING), "BLOCKSTRING");
  EXPECT_EQ(keyword::String(keyword::RBRACE), "RBRACE");
  EXPECT_EQ(keyword::String(static_cast<Keyword>(30)), "Keyword(30)");
  EXPECT_EQ(identkeyword::String(identkeyword::NULL_), "NULL");
  EXPECT_EQ(identkeyword::String(identkeyword::REPEATABLE), "REPEATABLE");
  EXPECT_EQ(identkeyword::String(static_cast<identkeyword::IdentKeyword>(25)), "IdentKeyword(25)");
}

TEST(KeywordTest, KeywordFromLiteral) {
  const std::vector<std::pair<std::string_view, identkeyword::IdentKeyword>> cases = {
      {"on", identkeyword::ON},
      {"true", identkeyword::TRUE},
      {"false", identkeyword::FALSE},
      {"null", identkeyword::NULL_},
      {"query", identkeyword::QUERY},
      {"mutation", identkeyword::MUTATION},
      {"subscription", identkeyword::SUBSCRIPTION},
      {"fragment", identkeyword::FRAGMENT},
      {"implements", identkeyword::IMPLEMENTS},
      {"schema", identkeyword::SCHEMA},
      {"scalar", identkeyword::SCALAR},
      {"type", identkeyword::TYPE},
      {"interface", identkeyword::INTERFACE},
      {"union", identkeyword::UNION},
      {"enum", identkeyword::ENUM},
      {"input", identkeyword::INPUT},
      {"directive", identkeyword::DIRECTIVE},
      {"extend", identkeyword::EXTEND},
      {"repeatable", identkeyword::REPEATABLE},
      {"Fragment", identkeyword::UNDEFINED},
      {"On", identkeyword::UNDEFINED},
      {"TRUE", identkeyword::UNDEFINED},
      {"", identkeyword::UNDEFINED},
      {"queryx", identkeyword::UNDEFINED},
      {"tru", identkeyword::UNDEFINED},
  };
  for (const auto& [literal, want] : cases) {
    EXPECT_EQ(identkeyword::KeywordFromLiteral(literal), want) << literal;
  }
  // Near misses of every word: its prefixes, the word with one byte
  // changed, and the word with a byte added.
  for (const auto& [literal, want] : cases) {
    if (want == identkeyword::UNDEFINED) continue;
    const std::string word(literal);
    for (size_t n = 0; n < word.size(); ++n) {
      EXPECT_EQ(identkeyword::KeywordFromLiteral(word.substr(0, n)), identkeyword::UNDEFINED) << word.substr(0, n);
      std::string changed = word;
      changed[n] = static_cast<char>(changed[n] ^ 0x20);
      EXPECT_EQ(identkeyword::KeywordFromLiteral(changed), identkeyword::UNDEFINED) << changed;
    }
    EXPECT_EQ(identkeyword::KeywordFromLiteral(word + "s"), identkeyword::UNDEFINED) << word << "s";
  }
}

}  // namespace
}  // namespace quorb::pkg::lexer
