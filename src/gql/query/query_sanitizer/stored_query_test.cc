#include "gql/query/query_sanitizer/stored_query.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gql/query/query_normalizer/query_normalizer.h"
#include "gql/query/query_parser/pipeline_fixture.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/operationreport/report.h"
#include "testutil/small_stack.h"

namespace quorb::gql::query::query_sanitizer {
namespace {

namespace ast = pkg::ast;

constexpr std::string_view kSchema = R"(
directive @tag(label: String) on FIELD
input Filter { name: String tags: [String!] nested: Filter }
enum Color { RED GREEN }
type User { id: ID! name: String friends(first: Int, after: String, color: Color): [User!]! }
type Query {
  me: User
  user(id: ID!): User
  search(text: String, filter: Filter, limit: Int = 10, ratio: Float): [User]
}
type Mutation { rename(id: ID!, name: String!): User }
)";

const schema::schema_builder::Schema& Fixture() { return query_parser::fixture::BuiltSchema(kSchema); }

std::string Json(const std::optional<libs::base::JsonValue>& v) {
  if (!v) return "none";
  auto text = libs::base::MarshalJson(*v);
  return text ? *text : "unwritable";
}

std::optional<libs::base::JsonValue> Vars(std::string_view json) {
  if (json.empty()) return std::nullopt;
  auto v = libs::base::ParseJson(json);
  if (!v) throw std::runtime_error(v.error().Text());
  return *v;
}

TEST(PruneArgumentValuesTest, Shapes) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"variables and arguments", "query Q($id: ID!) { user(id: $id) { name } }", "query Q($id) { user(id) { name } }"},
      {"list and object values up to the end of the argument",
       "{ search(filter: {name: \"x\", tags: [\"a\", \"b\"]}, limit: 3, text: \"t\") { id } }",
       "{ search(filter, limit, text) { id } }"},
      {"nested lists and objects", "{ f(a: [[1, 2], {b: [3]}], c: {d: {e: 1}}) }", "{ f(a, c) }"},
      {"directive keeps its name and argument name", "{ me { name @tag(label: \"x\") } }",
       "{ me { name @tag(label) } }"},
      {"default values of variables", "query($n: Int = 5, $s: [String!] = [\"a\"]) { a }", "query($n, $s) { a }"},
      {"runs of white space, leading white space", "  \t\n{   me\t\t{\n\n  id }  }", "{ me { id } }"},
      {"a comment up to its line feed, which is white space", "{ me # the caller\n { id } }", "{ me { id } }"},
      {"a comment right after a token", "{ me#x\n{ id } }", "{ me { id } }"},
      {"aliases keep their colon", "{ boss: user(id: 1) { n: name } }", "{ boss: user(id) { n: name } }"},
      {"strings and block strings go", "{ f(a: \"x)\", b: \"\"\"y}\"\"\") }", "{ f(a, b) }"},
      {"escapes inside strings", R"({ f(a: "q\"}") })", "{ f(a) }"},
      {"a backslash drops the next character anywhere", "{ me\\x { id } }", "{ me { id } }"},
      {"a double quote inside a comment opens a string", "{ me # it's \"quoted\n{ id } \"\n name }",
       "{ me name }"},
      {"white space other than a line feed does not end a comment", "{ me # a \"b\" c }\n}", "{ me }"},
      {"two operations on two lines", "query A { a }\nquery B { b }", "query A { a }\nquery B { b }"},
      {"two operations, final line feed",
       "query A { a }\nquery B { b }\n", "query A { a } query\nB { b } "},
      {"two operations on one line", "{ a } { b }", "{ a }\n{ b }"},
      {"only the first white space after a close is the line feed", "{ a }\n\n\tquery B { b }",
       "{ a }\nquery B { b }"},
      {"unicode white space", "{\u00a0me\u3000{ id\u2028} }", "{ me { id } }"},
      {"unicode names pass", "{ caf\u00e9 }", "{ caf\u00e9 }"},
      {"an invalid byte becomes U+FFFD", "{ a\xff }", "{ a\xef\xbf\xbd }"},
      {"a truncated sequence becomes U+FFFD", "{ a\xe2\x82 }", "{ a\xef\xbf\xbd\xef\xbf\xbd }"},
      {"commas between arguments outside brackets end values", "{ f(a: 1, b: [1, 2], c: 3) }", "{ f(a, b, c) }"},
      {"the empty text", "", ""},
      {"only white space", " \n ", ""},
  };
  for (const Case& c : cases) {
    auto [out, ok] = PruneArgumentValues(c.in);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(PruneArgumentValuesTest, UnbalancedBrackets) {
  for (std::string_view in : {"{ a } }", "{ f(a: 1)) }", "{ a { b }", "{ f(a: 1 }", ")", "(", "{ a ) }",
                              "{ f(a: \"unterminated) }"}) {
    auto [out, ok] = PruneArgumentValues(in);
    EXPECT_FALSE(ok) << in;
    EXPECT_EQ(out, "") << in;
    EXPECT_FALSE(ArgumentValuesBalance(in)) << in;
  }
}

TEST(PruneArgumentValuesTest, LargeTextIsLinear) {
  std::string q = "query Big($v: [String!] = [\"x\"]) {";
  std::string want = "query Big($v) {";
  for (int i = 0; q.size() < 200 * 1024; ++i) {
    q += " f" + std::to_string(i) + "(a: [1, {b: \"c\"}], d: $v) { id name }";
    want += " f" + std::to_string(i) + "(a, d) { id name }";
  }
  q += " }";
  want += " }";
  auto [out, ok] = PruneArgumentValues(q);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, want);
}

// ---------------------------------------------------------------------------
// The pruning as it was written before its output went through a cursor,
// kept as the reference the present one must agree with byte for byte.

namespace reference {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at `p` and its length in bytes; a byte that does not start
// a valid UTF-8 sequence (also an overlong form, a surrogate or a value past
// U+10FFFF) is U+FFFD of length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t p) {
  const auto b0 = static_cast<uint8_t>(s[p]);
  if (b0 < 0x80) return {b0, 1};
  const size_t left = s.size() - p;
  const auto cont = [&](size_t i) -> int {
    if (i >= left) return -1;
    const auto b = static_cast<uint8_t>(s[p + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kReplacement, 1};
}

// The last code point of a non-empty text, U+FFFD when its last bytes are
// not one valid UTF-8 sequence.
char32_t LastRune(std::string_view s) {
  const size_t end = s.size();
  size_t start = end - 1;
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  const auto [r, len] = DecodeRune(s, start);
  return start + len == end ? r : kReplacement;
}

bool IsUnicodeSpace(char32_t c) {
  if (c <= 0xFF) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
  }
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void AppendRune(std::string& out, char32_t c, std::string_view text, size_t p, size_t len) {
  if (c == kReplacement && len == 1) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(text.substr(p, len));
  }
}

// ASCII bytes that no rule singles out: names, numbers, "$", "!", "@",
// "=", "." and the like. Runs of them are copied or skipped at once.
// Inside an argument value (outside strings and comments) only the
// brackets, separators, quotes, "#" and backslashes matter: everything else,
// white space and multi-byte characters included, is dropped.
struct PlainBytes {
  std::array<bool, 256> plain{};
  std::array<bool, 256> inValue{};
  constexpr PlainBytes() {
    for (int b = 0x21; b < 0x7F; ++b) plain[b] = true;
    for (int b = 0; b < 256; ++b) inValue[b] = true;
    for (char c : std::string_view("\"#\\(),:[]{}")) {
      plain[static_cast<unsigned char>(c)] = false;
      inValue[static_cast<unsigned char>(c)] = false;
    }
  }
};
constexpr PlainBytes kPlain;


std::pair<std::string, bool> ReferencePrune(std::string_view text) {
  if (text.empty()) return {std::string(), true};
  const char32_t last = LastRune(text);

  bool escape = false;
  bool in_string = false;
  bool in_comment = false;
  bool blank = false;
  bool in_value = false;
  bool close_pending = false;
  bool in_parens = false;
  int64_t value_depth = 0;
  std::string stack;  // "(" and "{" still open
  std::string out;
  out.reserve(text.size());

  const auto fail = [] { return std::pair<std::string, bool>(std::string(), false); };
  const char* const data = text.data();
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    // Fast paths over bytes; they stop before anything a rule treats
    // specially. No byte of a multi-byte sequence equals an ASCII byte, so
    // scanning bytes finds the same characters as decoding would.
    if (!escape) {
      if (in_string) {
        while (p < n && data[p] != '"' && data[p] != '\\') ++p;
        if (p == n) break;
      } else if (in_comment) {
        while (p < n && data[p] != '"' && data[p] != '\\' && data[p] != '\n') ++p;
        if (p == n) break;
      } else if (in_value) {
        while (p < n && kPlain.inValue[static_cast<unsigned char>(data[p])]) ++p;
        if (p == n) break;
      } else if (kPlain.plain[static_cast<unsigned char>(data[p])]) {
        size_t q = p + 1;
        while (q < n && kPlain.plain[static_cast<unsigned char>(data[q])]) ++q;
        if (!in_value) out.append(data + p, q - p);
        blank = false;
        p = q;
        continue;
      }
    }

    char32_t c;
    size_t len;
    if (static_cast<uint8_t>(data[p]) < 0x80) {
      c = static_cast<unsigned char>(data[p]);
      len = 1;
    } else {
      std::tie(c, len) = DecodeRune(text, p);
    }
    const size_t at = p;
    p += len;

    if (escape) {
      escape = false;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (c == '#' && !in_string) {
      in_comment = true;
      continue;
    }
    if (c == '\\') {
      escape = true;
      continue;
    }
    if (in_string || (in_comment && c != '\n')) continue;
    if (IsUnicodeSpace(c)) {
      if (!blank && !in_value) {
        if (close_pending && c != last) {
          out += '\n';
          close_pending = false;
        } else if (at != 0) {
          out += ' ';
        }
        blank = true;
      }
      in_comment = false;
      // The rest of a run of white space changes nothing: a blank is
      // pending, or the run stands inside an argument value.
      while (p < n && (data[p] == ' ' || (data[p] >= '\t' && data[p] <= '\r'))) ++p;
      continue;
    }
    switch (c) {
      case '(':
        stack += '(';
        in_parens = true;
        break;
      case ')':
        if (stack.empty() || stack.back() != '(') return fail();
        in_value = false;
        stack.pop_back();
        in_parens = false;
        break;
      case ',':
        if (in_parens && value_depth == 0) in_value = false;
        break;
      case ':':
        if (in_parens) in_value = true;
        break;
      case '[':
        if (in_value) ++value_depth;
        break;
      case ']':
        if (in_value) --value_depth;
        break;
      case '{':
        if (in_value) {
          ++value_depth;
        } else {
          stack += '{';
        }
        break;
      case '}':
        if (in_value) {
          --value_depth;
        } else {
          if (stack.empty() || stack.back() != '{') return fail();
          if (stack.size() == 1) close_pending = true;
          stack.pop_back();
        }
        break;
      default:
        break;
    }
    if (!in_value) AppendRune(out, c, text, at, len);
    in_comment = false;
    blank = false;
  }
  if (!stack.empty()) return fail();
  return {std::move(out), true};
}

}  // namespace reference

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void ExpectSamePrune(std::string_view text) {
  const auto want = reference::ReferencePrune(text);
  const auto got = PruneArgumentValues(text);
  ASSERT_EQ(got.second, want.second) << text;
  ASSERT_EQ(ArgumentValuesBalance(text), want.second) << text;
  // The verdict read 32 bytes per comparison where the processor allows,
  // and 16 (or one) at a time: both agree with the pruning.
  ASSERT_EQ(internal::ArgumentValuesBalancePortable(text), want.second) << text;
  ASSERT_EQ(got.first, want.first) << text;
}

TEST(PruneArgumentValuesTest, AgreesWithTheReferenceOnTheCorpora) {
  namespace fs = std::filesystem;
  const fs::path root = QUORB_SOURCE_DIR;
  size_t texts = 0;
  for (const char* dir : {"src/pkg/astparser/testdata/corpus", "src/pkg/astprinter/testdata/roundtrip",
                          "src/gql/access/query_hash/testdata", "fuzz/corpus/stored_query",
                          "fuzz/corpus/normalization", "fuzz/corpus/parser"}) {
    for (const auto& entry : fs::directory_iterator(root / dir)) {
      const std::string text = ReadAll(entry.path());
      ++texts;
      ExpectSamePrune(text);
      // Every cut of the text too: strings, comments and values left open.
      for (size_t cut = 1; cut < text.size() && cut < 400; cut += 7) ExpectSamePrune(std::string_view(text).substr(0, cut));
    }
  }
  EXPECT_GT(texts, 100u);
}

// Pieces that each rule singles out, Unicode white space (U+0085, U+00A0,
// U+2028, U+3000), bytes that are not UTF-8 (a lone continuation byte, a
// cut sequence, an overlong form, a surrogate) and control characters.
constexpr std::string_view kPruneTextPieces[] = {
    "query", "Q", "(", ")", "{", "}", "[", "]", ":", ",", "$v", "!", "@dir", "...", "=", " ", "  ", "\t", "\n",
    "\r\n", "\"", "\"\"\"", "\\", "\\\"", "#", "# note\n", "a", "f(a: 1)", "{b: \"c\"}", "1.5e-3", "é",
    "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80",
    "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xFF", std::string_view("\0", 1), "\x01", "\x7F"};

TEST(PruneArgumentValuesTest, AgreesWithTheReferenceOnGeneratedTexts) {
  const auto& pieces = kPruneTextPieces;
  std::mt19937 rng(37);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 60);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    ExpectSamePrune(text);
  }
  // Texts where every byte is written as U+FFFD: three bytes for one.
  ExpectSamePrune(std::string(5000, '\xFF'));
  ExpectSamePrune("{ a" + std::string(300, '\x80') + " b }");
}

// The verdict keeps the open "(" and "{" in order: a closing bracket must
// match the last one still open, also where parentheses nest (directives of
// variable definitions), and separators and square brackets count only
// between parentheses.
TEST(PruneArgumentValuesTest, VerdictMatchesTheLastOpenBracket) {
  struct Case {
    std::string text;
    bool balanced;
  };
  const std::string deep_braces(100, '{');
  const std::string deep_parens(100, '(');
  const auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const Case cases[] = {
      {"({)}", false},
      {"{(})", false},
      {"(({}){})", true},
      {"{({({})})}", true},
      {"({}", false},
      {"{()", false},
      {"){", false},
      {"}(", false},
      {"{ a: [ }", true},
      {"{ a, ] }", true},
      {"(a: [ )", true},
      {"(a: { )", true},
      {"(a { )", false},
      {"(a: 1, { )", false},
      {"(a: [1, {b: 2}], c: {d: [3]})", true},
      // Commas and colons in a row: the last one outside a value's brackets
      // says whether a brace opens a value or the stack.
      {"(a: 1, b {)", false},
      {"(a, b: {)", true},
      {"(a: [1, b {])", true},
      {"(a: [1], b {)", false},
      {"query ($a: T = 1 @d(x: 1) $b: T = { ) { f }", false},
      {"query ($a: T = 1 @d(x: 1) $b: T = { }) { f }", true},
      {"query ($a: T @d(x: {y: 1}), $b: [T] = [{z: 2}]) { f(a: $a) { g } }", true},
      {deep_braces + deep_parens + std::string(100, ')') + std::string(100, '}'), true},
      {deep_braces + deep_parens + std::string(99, ')') + "}" + ")" + std::string(99, '}'), false},
      {deep_parens + "{" + std::string(100, ')') + "}", false},
      {"(" + deep_braces + std::string(100, '}') + ")" + deep_braces + std::string(100, '}') + "))", false},
      {"((" + deep_braces + std::string(100, '}') + ")(" + deep_braces + std::string(100, '}') + "))", true},
      // Braces between parentheses nested deeper than the counts kept in
      // place: each ")" gives back the braces under it.
      {times("{{(", 20) + times(")}}", 20), true},
      {times("{{(", 20) + times(")}}", 19) + ")}}}", false},
      {times("({", 20) + times("})", 19) + ")}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArgumentValuesBalance(c.text), c.balanced) << c.text;
    ExpectSamePrune(c.text);
  }
}

// The verdict alone reads the text in blocks of 64 bytes: long texts cross
// many block edges, and a backslash, quote, comment or line feed is moved
// over every place around the first edges.
TEST(PruneArgumentValuesTest, VerdictAgreesAcrossBlockEdges) {
  std::mt19937 rng(43);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPruneTextPieces) - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  // Brackets nested as they open, between the pieces: most texts balance
  // unless a piece (a lone quote, "#", a backslash) changes what follows.
  const std::string_view open[] = {"{", "(", "["};
  const std::string_view close[] = {"}", ")", "]"};
  const std::string_view fillers[] = {"a", " ", "\n", ",", ": ", "$v", "\"s t\"", "\"a\\\"b\"", "# note\n", "1.5",
                                      "\xE2\x80\xA8", "\xC3\xA9", "..."};
  std::uniform_int_distribution<size_t> fill(0, std::size(fillers) - 1);
  size_t balanced = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    std::vector<size_t> opened;
    const int pieces = 60 + roll(rng) * 6;
    for (int k = 0; k < pieces; ++k) {
      const int r = roll(rng);
      if (r < 12) {
        const size_t kind = static_cast<size_t>(r) % 3;
        text += open[kind];
        opened.push_back(kind);
      } else if (r < 24 && !opened.empty()) {
        text += close[opened.back()];
        opened.pop_back();
      } else if (r < 26) {
        text += kPruneTextPieces[pick(rng)];
      } else {
        text += fillers[fill(rng)];
      }
    }
    while (!opened.empty()) {
      text += close[opened.back()];
      opened.pop_back();
    }
    ExpectSamePrune(text);
    if (ArgumentValuesBalance(text)) ++balanced;
  }
  EXPECT_GT(balanced, 500u);
  EXPECT_LT(balanced, 2500u);
  const std::string_view probes[] = {"\\\"", "\\\n", "\\\\\"", "\\)", "\\}", "\\#", "\"\\\"\"", "# c\\\n}",
                                     "# \"\n}\"\n", "\"#\"(", "\\\xC3\xA9)", ": [{", "]})"};
  for (const std::string_view probe : probes) {
    for (size_t pad = 0; pad < 140; ++pad) {
      for (const std::string_view head : {"{ f(a: ", "{ a ", "query { # ", "{ f(a: \""}) {
        std::string text(head);
        text.append(pad, 'x');
        text += probe;
        text += " b) } }";
        ExpectSamePrune(text);
      }
    }
  }
}

struct ExtractCase {
  std::string_view name;
  std::string_view query;
  std::string_view variables;
  std::string_view text;
  std::string_view vars;
  bool extracted;  // the text is the extraction's, not the fallback
};

TEST(ParseAndExtractVariablesTest, Texts) {
  const ExtractCase cases[] = {
      {"literals become generated variables", "{ user(id: 1) { name } }", "",
       "query($a: ID!) { user(id: $a) { name } }", R"({"a":1})", true},
      {"given variables stay beside the extracted ones",
       "query Q($t: String) { search(text: $t, limit: 3) { id } }", R"({"t":"x"})",
       "query Q($t: String, $a: Int) { search(text: $t, limit: $a) { id } }", R"({"a":3,"t":"x"})", true},
      {"strings, lists, objects and argument defaults", R"({ search(text: "hi", filter: {name: "n", tags: ["a"]}) { id } })", "",
       "query($a: Int, $b: String, $c: Filter) { search(text: $b, filter: $c, limit: $a) { id } }",
       R"({"a":10,"b":"hi","c":{"name":"n","tags":["a"]}})", true},
      {"nested field arguments", "{ me { friends(first: 2, color: RED) { id } } }", "",
       "query($a: Int, $b: Color) { me { friends(first: $a, color: $b) { id } } }", R"({"a":2,"b":"RED"})", true},
      {"nothing to extract", "{ me { id } }", "", "{ me { id } }", "{}", true},
      {"text that does not parse comes back unchanged", "{ me { id ", R"({"x":1})", "{ me { id ", R"({"x":1})", false},
      {"fragment definitions only", "fragment F on User { id }", "", "fragment F on User { id }", "none", false},
      {"an empty operation", "", "", "", "none", false},
  };
  for (const ExtractCase& c : cases) {
    auto got = ParseAndExtractVariables(c.query, Vars(c.variables), *Fixture().Def);
    EXPECT_EQ(got.Text, c.text) << c.name;
    EXPECT_EQ(Json(got.Variables), c.vars) << c.name;
    EXPECT_NE(got.Operation, nullptr) << c.name;
    // Only checking the variables gives the same text and no variables.
    auto checked = ParseAndExtractVariables(c.query, Vars(c.variables), *Fixture().Def, Variables::kChecked);
    EXPECT_EQ(checked.Text, c.text) << c.name;
    EXPECT_EQ(Json(checked.Variables), "none") << c.name;
    EXPECT_EQ(got.Extracted, c.extracted) << c.name;
  }
}

TEST(ExtractVariablesTest, RewritesTheGivenDocument) {
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("mutation { rename(id: 7, name: \"x\") { id } }");
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  auto got = ExtractVariables(&doc, std::nullopt, *Fixture().Def);
  EXPECT_EQ(got.Text, "mutation($a: ID!, $b: String!) { rename(id: $a, name: $b) { id } }");
  EXPECT_EQ(Json(got.Variables), R"({"a":7,"b":"x"})");
  auto [printed, err] = pkg::astprinter::PrintString(&doc, nullptr, {});
  EXPECT_EQ(printed, "mutation($a: ID!, $b: String!){rename(id: $a, name: $b){id}}");
}

TEST(ExtractVariablesTest, FailedExtractionKeepsGivenVariables) {
  // A field the schema does not define stops the extraction walk.
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("{ bogus(id: 1) }");
  ASSERT_FALSE(report.HasErrors());
  auto given = Vars(R"({"k":true})");
  auto got = ExtractVariables(&doc, given, *Fixture().Def);
  EXPECT_EQ(got.Text, "");
  EXPECT_EQ(Json(got.Variables), R"({"k":true})");

  auto parsed = ParseAndExtractVariables("{ bogus(id: 1) }", given, *Fixture().Def);
  EXPECT_EQ(parsed.Text, "{ bogus(id: 1) }");
  EXPECT_EQ(Json(parsed.Variables), R"({"k":true})");
  auto checked = ParseAndExtractVariables("{ bogus(id: 1) }", given, *Fixture().Def, Variables::kChecked);
  EXPECT_EQ(checked.Text, "{ bogus(id: 1) }");
  EXPECT_EQ(Json(checked.Variables), "none");
  EXPECT_FALSE(parsed.Extracted);
  EXPECT_FALSE(checked.Extracted);
}

// A text of more selections than the request path takes is not read past
// them: it comes back unchanged, as a text that does not parse.
TEST(ParseAndExtractVariablesTest, TextsPastTheSelectionCeilingComeBackUnchanged) {
  static_assert(kMaxSelections == query_normalizer::kMaxExpandedSelections);
  for (const size_t aliases : {kMaxSelections / 2, kMaxSelections / 2 + 1}) {
    std::string q = "{";
    for (size_t i = 0; i < aliases; ++i) q += " a" + std::to_string(i) + ": me { id }";
    q += " }";
    const bool within = 2 * aliases <= kMaxSelections;
    auto got = ParseAndExtractVariables(q, std::nullopt, *Fixture().Def, Variables::kChecked);
    EXPECT_EQ(got.Extracted, within) << aliases;
    EXPECT_EQ(got.Text, q);  // printed as it was written, or given back
  }
}

// A pruned text that PrunedTextMayParse rules out never parses: checked on
// the corpora (texts that parse with their arguments, and every cut of
// them) and on generated texts whose parentheses hold pieces of every kind
// in every place a document may open them.
TEST(PruneArgumentValuesTest, PrunedTextsWithParenthesesNeverParse) {
  size_t ruled_out = 0;
  size_t parsed = 0;
  const auto check = [&](std::string_view text) {
    const auto [pruned, balanced] = PruneArgumentValues(text);
    if (!balanced) return;
    const bool may = PrunedTextMayParse(pruned);
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(pruned);
    if (!report.HasErrors()) ++parsed;
    if (may) return;
    ++ruled_out;
    ASSERT_TRUE(report.HasErrors()) << text << " -> " << pruned;
  };
  namespace fs = std::filesystem;
  const fs::path root = QUORB_SOURCE_DIR;
  for (const char* dir : {"src/pkg/astparser/testdata/corpus", "src/pkg/astprinter/testdata/roundtrip",
                          "src/gql/access/query_hash/testdata", "fuzz/corpus/stored_query",
                          "fuzz/corpus/normalization", "fuzz/corpus/parser"}) {
    for (const auto& entry : fs::directory_iterator(root / dir)) {
      const std::string text = ReadAll(entry.path());
      check(text);
      for (size_t cut = 1; cut < text.size() && cut < 400; cut += 7) check(std::string_view(text).substr(0, cut));
    }
  }
  // Every place a parenthesis opens: field and directive arguments,
  // variable definitions, arguments of a field and of a directive defined.
  const std::string_view around[][2] = {{"{ f(", ") }"},
                                        {"{ a: f(", ") { b } }"},
                                        {"query Q(", ") { a }"},
                                        {"mutation (", ") { a }"},
                                        {"{ a @d(", ") }"},
                                        {"fragment F on T @d(", ") { a }"},
                                        {"type T { f(", "): Int }"},
                                        {"directive @d(", ") on FIELD"}};
  const std::string_view inside[] = {"a",   "$v", ":",   ",",   " ",    "1",    "\"s\"", "\"\"\"d\"\"\"",
                                     "[",   "]",  "{",   "}",   "(",    ")",    "=",     "!",
                                     "Int", "@d", "...", "\\", "# c\n", "null", "a: 1", "$v: Int = 2"};
  std::mt19937 rng(53);
  std::uniform_int_distribution<size_t> pick(0, std::size(inside) - 1);
  std::uniform_int_distribution<size_t> place(0, std::size(around) - 1);
  std::uniform_int_distribution<int> length(0, 8);
  for (int i = 0; i < 50000; ++i) {
    const auto& [head, tail] = around[place(rng)];
    std::string text(head);
    for (int k = length(rng); k > 0; --k) text += inside[pick(rng)];
    text += tail;
    check(text);
  }
  EXPECT_GT(ruled_out, 15000u);
  EXPECT_GT(parsed, 100u);  // texts without parentheses that do parse
}

// The parse of `text` with its selections capped at `ceiling`: the report's
// text, empty when it is refused for nothing.
std::string CappedParseError(std::string_view text, size_t ceiling) {
  ast::Document doc;
  pkg::operationreport::Report report;
  if (Error err = doc.Input.ResetInputString(text)) return "input: " + err.Text();
  pkg::astparser::Parser parser;
  parser.maxSelections = ceiling;
  parser.Parse(doc, report);
  return report.HasErrors() ? report.Error() : std::string();
}

// Where the scan vouches for a refusal past the ceiling, the parse gives
// that very text; it vouches for every text of its grammar that goes past,
// and for none within. Generated texts mix the scan's grammar (fields,
// aliases, sets, blanks, line feeds, commas, an operation's type and name)
// with pieces it leaves to the parser, at every place; the ceilings are
// small, so that texts cross them anywhere.
TEST(SelectionCeilingTest, VouchesOnlyForTheParsersOwnRefusal) {
  // Foreign pieces: arguments, directives, fragments, comments, strings,
  // numbers, names the lexer reads longer, other blanks, empty sets,
  // stray punctuation, a NUL byte, a byte-order mark.
  const std::vector<std::string_view> foreign = {
      "(a: 1)", "()", "@d", "@include(if: true)", "...F", "... on User { id }", "... { id }", "#c\n", "\"s\"",
      "1", "-", "a-b", "\xC3\xA9", "\t", "\r\n", "\r", "{}", "{ }", ":", "::", "$v", "!", "=", "[", "]", ")",
      std::string_view("\0", 1), "\xEF\xBB\xBF", ".", "|", "&"};
  const std::vector<std::string_view> names = {"id", "a1", "_x", "me", "query", "on", "fragment", "B9", "true"};
  const std::vector<std::string_view> blanks = {" ", " ", ",", "\n", "  ", " ,\n "};
  // Heads the scan reads, then heads it leaves to the parser.
  const std::vector<std::string_view> heads = {"",         " ",        "\n",        "query ",          "query Q ",
                                               "query Q",  "mutation", "query\nQ\n", "subscription S\n", "Query ",
                                               "fragment F on User ", "query Q($a: Int) ", "query Q @d ", "q ",
                                               "query Q R "};
  constexpr size_t kHeadsRead = 9;
  const std::vector<std::string_view> tails = {"", " ", "}", " { id }", " fragment F on User { id }", "(", "x"};
  std::mt19937 rng(53);
  const auto pick = [&](size_t size) { return std::uniform_int_distribution<size_t>(0, size - 1)(rng); };
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  const int foreign_percent[] = {0, 2, 6, 15, 40};
  size_t vouched = 0;
  size_t refused_past = 0;
  for (int i = 0; i < 30000; ++i) {
    const int strange = foreign_percent[i % 5];
    const size_t head = pick(heads.size());
    std::string text(heads[head]);
    bool plain = strange == 0 && head < kHeadsRead;
    size_t fields = 0;
    // A set of fields, depth first: the open sets' fields still to come.
    std::vector<int> left = {std::uniform_int_distribution<int>(1, 6)(rng)};
    text += "{";
    const auto maybe_foreign = [&] {
      if (!chance(strange)) return;
      text += foreign[pick(foreign.size())];
      plain = false;
    };
    while (!left.empty()) {
      text += blanks[pick(blanks.size())];
      maybe_foreign();
      if (left.back() == 0) {
        left.pop_back();
        text += "}";
        continue;
      }
      --left.back();
      ++fields;
      if (chance(25)) {
        text += names[pick(names.size())];
        if (chance(50)) text += blanks[pick(blanks.size())];
        text += ":";
        text += blanks[pick(blanks.size())];
        maybe_foreign();
      }
      text += names[pick(names.size())];
      maybe_foreign();
      if (left.size() < 8 && chance(30)) {
        text += blanks[pick(blanks.size())];
        text += "{";
        left.push_back(std::uniform_int_distribution<int>(1, 5)(rng));
      }
    }
    text += tails[pick(tails.size())];
    const size_t ceiling = std::uniform_int_distribution<size_t>(0, 40)(rng);
    const std::optional<std::string> scanned = internal::SelectionCeilingError(text, ceiling);
    const std::string parsed = CappedParseError(text, ceiling);
    if (parsed.starts_with("external: more than ")) ++refused_past;
    if (scanned) {
      ++vouched;
      ASSERT_EQ(*scanned, parsed) << "ceiling " << ceiling << ": " << text;
    }
    // A text of the scan's grammar alone is vouched for whenever its
    // operation goes past the ceiling.
    if (plain && fields > ceiling) {
      EXPECT_TRUE(scanned.has_value()) << "ceiling " << ceiling << ": " << text;
    }
  }
  EXPECT_GT(refused_past, 4000u);
  EXPECT_GT(vouched, 2000u);
}

// Around the ceiling, in one set and across sets: the selection that goes
// past is refused where it starts, on its line and column; a text that
// reaches the ceiling and stops is left to the parse.
TEST(SelectionCeilingTest, RefusesAtTheSelectionPastTheCeiling) {
  struct Case {
    std::string_view text;
    size_t ceiling;
    bool vouched;
  };
  const Case cases[] = {
      {"{ a b c }", 3, false},
      {"{ a b c d }", 3, true},
      {"{ a b c d", 3, true},      // the end of the text after the last field read
      {"{ a b c d(x) }", 3, false},  // arguments would still be read
      {"{ a b c d @x }", 3, false},
      {"{ a b c x: d }", 3, true},
      {"{ a b c x:\nd }", 3, true},
      {"{ a { b c } }", 2, true},   // the field of a set counts once the set closes
      {"{ a { b c } }", 3, false},
      {"{\n a\n  { b,\n c } }", 2, true},
      {"query Q { a b }", 1, true},
      {"query Q { a b }", 2, false},
      {"{ a b } { c }", 2, false},  // the first operation ends within the ceiling
      {"{ a {} b }", 0, false},
      {"{ a b }", 0, true},
      {"{ a-b c }", 0, false},
      {"{ a b c d", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> scanned = internal::SelectionCeilingError(c.text, c.ceiling);
    EXPECT_EQ(scanned.has_value(), c.vouched);
    if (scanned) {
      EXPECT_EQ(*scanned, CappedParseError(c.text, c.ceiling));
    }
  }
  // Line and column of a field on a later line.
  EXPECT_EQ(internal::SelectionCeilingError("{\n  a\n  bb  cc\n}", 2),
            "external: more than 2 selections, locations: [{Line:3 Column:7}], path: []");
}

TEST(ParseAndExtractVariablesTest, DeepTextOnHostStack) {
  // Selections and values about as deep as the parser takes them.
  const int depth = pkg::astparser::kMaxNestingDepth / 2 - 4;
  std::string fields = "{ me ";
  for (int i = 0; i < depth; ++i) fields += "{ friends(first: 1) ";
  fields += "{ id }";
  for (int i = 0; i < depth; ++i) fields += " }";
  fields += " }";
  std::string values = "{ search(filter: ";
  for (int i = 0; i < depth; ++i) values += "{nested: ";
  values += "{name: \"x\"}" + std::string(depth, '}') + ") { id } }";
  for (const std::string& q : {fields, values}) {
    ParsedAndExtracted got;
    ASSERT_TRUE(testutil::RunOnStack(testutil::HostStackSize(),
                                    [&] { got = ParseAndExtractVariables(q, std::nullopt, *Fixture().Def); }));
    EXPECT_NE(got.Text, q);
    EXPECT_EQ(got.Text.rfind("query($a: ", 0), 0u) << got.Text.substr(0, 40);
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(got.Text);
    EXPECT_FALSE(report.HasErrors()) << report.Error();
    ASSERT_TRUE(got.Variables && got.Variables->IsObject());
  }
}

TEST(ParseAndExtractVariablesTest, ConcurrentCalls) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = std::to_string(t * 1000 + i);
        auto got = ParseAndExtractVariables("{ user(id: " + id + ") { name } }", std::nullopt, *Fixture().Def);
        if (got.Text != "query($a: ID!) { user(id: $a) { name } }" || Json(got.Variables) != "{\"a\":" + id + "}") {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quorb::gql::query::query_sanitizer
