#include "gql/access/query_hash/query_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gql/access/query_access/query_access.h"
#include "pkg/ast/document.h"
#include "pkg/astparser/parser.h"
#include "pkg/operationreport/report.h"

namespace quorb::gql::access::query_hash {
namespace {

std::string CanonicalText(std::string_view query) {
  access_ast::Arena arena;
  query_parser::QueryDocument q;
  Error err = query_parser::Parse(query, arena, q);
  EXPECT_FALSE(err) << query << ": " << err.Text();
  auto [doc, map_err] = query_access::MapQueryToAccess(q);
  EXPECT_FALSE(map_err) << query;
  return doc->String();
}

TEST(QueryHashTest, ShapeOnly) {
  struct Case {
    std::string_view query;
    std::string_view text;
  };
  const Case cases[] = {
      {"query Q($id: ID!) { u: user(id: $id) { name email } }", "query { user { email name } }"},
      {"{ user { email name } }", "query { user { email name } }"},
      {"{ user(id: 1) { name } }", "query { user { name } }"},
      {"{ user(id: 2) { name } }", "query { user { name } }"},
      {"query A { a } query B { b { c } }", "query { a b { c } }"},
      {"mutation M { m } query { q }", "query { q }\nmutation { m }"},
      {"subscription { s } mutation { m } { q }", "query { q }\nsubscription { s }\nmutation { m }"},
      {"{ a: user { x } b: user { y } }", "query { user { x y } }"},
      {"fragment F on User { name }", ""},
      {"# comment\n{ a @skip(if: true) }", "query { a }"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalText(c.query), c.text) << c.query;
}

TEST(QueryHashTest, HashIsMd5OfTheCanonicalText) {
  // md5("query { user { email name } }") and md5("").
  auto a = HashQueryString("query Q($id: ID) { u: user(id: $id) { name email } }");
  auto b = HashQueryString("{ user { email name } }");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, "f932e768c32f31356ffead9d20bb7add");
  auto empty = HashQueryString("fragment F on T { a }");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "d41d8cd98f00b204e9800998ecf8427e");
  auto none = HashQuery(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(QueryHashTest, FragmentsHaveNoHash) {
  auto h = HashQueryString("{ user { ...F } } fragment F on User { name }");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "unknown type: {Kind:FragmentSpread Name:F Line:1 Column:10}");
  auto inline_h = HashQueryString("{ ... on Query { a } }");
  ASSERT_FALSE(inline_h);
  EXPECT_EQ(inline_h.error().Text(), "unknown type: {Kind:InlineFragment TypeCondition:Query Line:1 Column:3}");
}

// A query with fragments is turned down before its access text is built:
// the error is the one the mapping to access rules gives (the last fragment
// in document order, across operations; nothing inside an inline fragment).
TEST(QueryHashTest, FragmentErrorAgreesWithTheMapping) {
  const std::string_view queries[] = {
      "{ a ...F b { ...G } } fragment F on T { x } fragment G on T { y }",
      "{ a { b { ... on T { c } } } d { ...F } }",
      "{ ... on T { ...Inner ... on U { z } } }",
      "{ a { ...F } } query Q { b } mutation { ... @d { m } }",
      "query A { a { ...F } } query B { b }",
      "{ x: a { ...F } a { y } } subscription { s { t { ...G } } }",
      "{ a ... { b } c }",
      "{ ...F ... on T { x } a }",
      "{ a b { c } }",
  };
  for (std::string_view query : queries) {
    access_ast::Arena arena;
    query_parser::QueryDocument doc;
    ASSERT_FALSE(query_parser::Parse(query, arena, doc)) << query;
    auto [mapped, map_err] = query_access::MapQueryToAccess(doc);
    auto hash = HashQuery(&doc);
    ASSERT_EQ(static_cast<bool>(hash), !map_err) << query;
    if (!hash) {
      EXPECT_EQ(hash.error().Text(), map_err.Text()) << query;
    }
    auto again = HashQueryString(query);
    ASSERT_EQ(static_cast<bool>(again), static_cast<bool>(hash)) << query;
    if (!again) {
      EXPECT_EQ(again.error().Text(), hash.error().Text()) << query;
    }
  }
}

// The reading storage a thread keeps from one query to the next changes no
// answer: texts of every size and outcome, in turn and again, hash as a
// fresh read of each does.
TEST(QueryHashTest, KeptStorageAgreesWithAFreshRead) {
  std::string wide = "{ ";
  for (int i = 0; i < 3000; ++i) wide += "f" + std::to_string(i) + " { x } ";
  wide += "}";
  std::string many_operations;
  for (int i = 0; i < 100; ++i) many_operations += "query Q" + std::to_string(i) + " { a" + std::to_string(i) + " } ";
  // An access text of over 100 KB, more than a thread keeps.
  std::string long_names = "{ ";
  for (int i = 0; i < 2500; ++i) long_names += std::string(36, 'n') + std::to_string(10000 + i) + " ";
  long_names += "}";
  const std::string queries[] = {
      "{ user { name email } }",
      wide,
      long_names,
      "query A { a } mutation B { b { c } }",
      many_operations,
      "{ a { ...F } } fragment F on T { b }",
      "{ a(x: 1 }",
      "fragment F on T { a }",
      "{ b { c } }",
  };
  auto fresh = [](std::string_view query) -> Expected<std::string> {
    access_ast::Arena arena;
    query_parser::QueryDocument doc;
    if (Error err = query_parser::Parse(query, arena, doc)) return Unexpected(err);
    return HashQuery(&doc);
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& query : queries) {
      const auto want = fresh(query);
      const auto got = HashQueryString(query);
      ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << query.substr(0, 40);
      if (got) {
        EXPECT_EQ(*got, *want) << query.substr(0, 40);
      } else {
        EXPECT_EQ(got.error().Text(), want.error().Text()) << query.substr(0, 40);
      }
    }
  }
}

// The reader takes exactly GraphQL's grammar; errors are its own text.
TEST(QueryHashTest, SyntaxErrors) {
  struct Case {
    std::string_view query;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "input:1: Unexpected EOF"},
      {"{ }", "input:1: Expected Name, found }"},
      {"{ a-b }", "input:1: Invalid number, expected digit but got: \"b\"."},
      {"{ a() }", "input:1: Expected Name, found )"},
      {"query ()", "input:1: Expected $, found )"},
      {"{ a(x: 12ab) }", "input:1: Invalid number, expected digit but got: \"a\"."},
      {"{ a(x: 1.) }", "input:1: Invalid number, expected digit but got: \")\"."},
      {"{ a(x: %d) }", "input:1: Cannot parse the unexpected character \"%\"."},
      {"query ($v: Int = $w) { a }", "input:1: Unexpected Dollar"},
      {"query ($v: [Int!]!!) { a }", "input:1: Expected $, found !"},
      {"type T { a }", "input:1: Unexpected Name(type)"},
      {"fragment on on T { a }", "input:1: Unexpected Name(on)"},
      {"fragment F T { a }", "input:1: Expected \"on\", found Name(T)"},
      {"{ a } .", "input:1: Cannot parse the unexpected character \".\"."},
      {"{ a { * } }", "input:1: Cannot parse the unexpected character \"*\"."},
      {"query", "input:1: Expected {, found <EOF>"},
      {"{ a(x: \"unterminated) }", "input:1: Unterminated string."},
      {"\n\n{ a(x: 'b') }", "input:3: Unexpected single quote character ('), did you mean to use a double quote (\")?"},
  };
  for (const Case& c : cases) {
    auto h = HashQueryString(c.query);
    ASSERT_FALSE(h) << c.query;
    EXPECT_EQ(h.error().Text(), c.error) << c.query;
  }
}

TEST(QueryHashTest, AcceptsTheWholeGrammar) {
  const std::string_view ok[] = {
      "query Q($a: [Int!]! = [1, 2], $b: In = {x: {y: [true, null, ENUM, \"s\", \"\"\"b\"\"\"]}} @d) @op { a }",
      "{ a(x: $v, y: -1.5e+3, z: {}) b: c @x @y(z: []) { d } }",
      "subscription S @d(a: 1) { s }",
      "fragment F on T @d { a ...G ... on U { b } ... @x { c } }",
      "\xEF\xBB\xBF{ a }",
  };
  for (std::string_view q : ok) {
    access_ast::Arena arena;
    query_parser::QueryDocument doc;
    Error err = query_parser::Parse(q, arena, doc);
    EXPECT_FALSE(err) << q << ": " << err.Text();
  }
}

TEST(QueryHashTest, NestingIsBounded) {
  std::string deep = "{ ";
  for (int i = 0; i < 200; ++i) deep += "a { ";
  deep += "b";
  for (int i = 0; i < 201; ++i) deep += " }";
  auto h = HashQueryString(deep);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "input:1: nesting deeper than 128 levels");
  std::string list = "{ a(x: " + std::string(500, '[') + std::string(500, ']') + ") }";
  auto l = HashQueryString(list);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "input:1: nesting deeper than 128 levels");
}

// What the token reading of OperationsUseFragments may be fooled by:
// "..." and braces in strings, block strings and comments, object values in
// the arguments and defaults of definitions, descriptions, and spreads that
// stand in fragment definitions only.
TEST(QueryHashTest, FragmentsInOperationsAreFoundFromTheTokens) {
  struct Case {
    std::string_view query;
    bool uses;
  };
  const Case cases[] = {
      {"{ a ...F } fragment F on T { b }", true},
      {"{ a { b { ... on T { c } } } }", true},
      {"query Q { a ... @d { b } }", true},
      {"fragment F on T { b } mutation { m { ...F } }", true},
      {"\"desc\" query Q { a { ...F } }", true},
      {"{ a } fragment F on T { ...G } fragment G on T { b }", false},
      {"{ a(x: \"...\") }", false},
      {"{ a(x: \"\\\" ...\") }", false},
      {"{ a(x: \"\"\"\\\"\"\" ... }\"\"\") }", false},
      {"{ a # ... { \n b }", false},
      {"{ a } # }\n fragment F on T { ...G }", false},
      {"fragment F on T @d(x: {y: 1}) { ...G } { a }", false},
      {"fragment F on T @d(x: {y: 1}) { ...G } { a ...F }", true},
      {"query Q($v: In = {x: {y: 1}}) { a } fragment F on T { ...G }", false},
      {"\"\"\" { \"\"\" fragment F on T { ...G } { a }", false},
      {"{ a(x: {y: \"}\"}) } fragment F on T { ...G }", false},
      {"fragment F on query { ...G } { a }", false},
      {"{ a(x: 1.5e3) }", false},
      {"{ a...F } fragment F on T { b }", true},
      {"query Q($v: Int = 1){a(x:$v)...on T{b}}", true},
      {"{ a } query Q { b(x: [1, 2]) ...F } fragment F on T { c }", true},
      {"{ a(x: 1.5, y: [\"a\", \"b\"]) b(z: \"q\\\" ...\") } fragment F on T { ...G } fragment G on T { c }", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OperationsUseFragments(c.query), c.uses) << c.query;
    auto hash = HashQueryString(c.query);
    EXPECT_EQ(static_cast<bool>(hash), !c.uses) << c.query << ": " << (hash ? *hash : hash.error().Text());
  }
}

std::string ReadCorpusFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Documents made of the pieces the token reading must tell apart.
std::string GeneratedDocument(std::mt19937& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* const kNoise[] = {
      "", " ", ",", "\n", "# ... } {\n", "# (\r", "\t",
  };
  static const char* const kValues[] = {
      "1", "-2.5e3", "\"...\"", "\"}\\\"{\"", "\"\"\"a\\\"\"\" ... {\"\"\"", "{x: {y: [1]}}", "[{z: \"(\"}]",
      "$v", "ENUM", "null",
  };
  std::string out;
  auto noise = [&] { out += kNoise[pick(std::size(kNoise))]; };
  auto value = [&] { out += kValues[pick(std::size(kValues))]; };
  auto directives = [&] {
    if (pick(3) == 0) {
      out += " @d(x: ";
      value();
      out += ")";
    }
  };
  std::function<void(int)> selections = [&](int depth) {
    out += "{";
    const size_t count = 1 + pick(3);
    for (size_t i = 0; i < count; ++i) {
      noise();
      switch (depth < 3 ? pick(6) : 0) {
        case 0:
        case 1:
          out += pick(4) == 0 ? "al: f" : "f";
          out += std::to_string(pick(3));
          if (pick(3) == 0) {
            out += "(a: ";
            value();
            out += ")";
          }
          directives();
          break;
        case 2:
          out += "g";
          directives();
          out += ' ';
          selections(depth + 1);
          break;
        case 3:
          out += pick(2) == 0 ? "...F" : "... F";
          directives();
          break;
        case 4:
          out += pick(2) == 0 ? "... on T " : "...";
          directives();
          out += ' ';
          selections(depth + 1);
          break;
        default:
          out += "h(a: ";
          value();
          out += ") ";
          selections(depth + 1);
          break;
      }
    }
    noise();
    out += "}";
  };
  const size_t definitions = 1 + pick(3);
  for (size_t d = 0; d < definitions; ++d) {
    noise();
    if (pick(4) == 0) out += pick(2) == 0 ? "\"{ ...\" " : "\"\"\" } \"\"\" ";
    switch (pick(4)) {
      case 0:
        out += "fragment F on T";
        break;
      case 1:
        break;  // a query without its keyword
      default:
        out += pick(2) == 0 ? "query Q" : "mutation";
        if (pick(2) == 0) {
          out += "($v: [In!] = ";
          value();
          out += ")";
        }
        break;
    }
    directives();
    out += ' ';
    selections(0);
  }
  return out;
}

// Over the corpora of the readers and generated documents: wherever the
// token reading finds a fragment in an operation, the hash is an error, and
// every well-formed text the hash refuses for a fragment is found.
// Each byte that the fragment scan stops at, after a run of name bytes and
// blanks of every length up to three times the sixteen bytes the scan
// passes at once: the verdict is the one its place in the text gives.
TEST(QueryHashTest, FragmentsFoundAfterRunsOfEveryLength) {
  struct Case {
    std::string_view before;  // then the run
    std::string_view after;
    bool uses;
  };
  const Case cases[] = {
      {"{ a", " ...F } fragment F on T { c }", true},
      {"{ a", " { ...F } } fragment F on T { c }", true},
      {"{ a", "(x: \"...\") b }", false},
      {"{ a", "(x: { y: 1 }) ...F } fragment F on T { c }", true},
      {"{ a", " # ... {\n b }", false},
      {"{ a", " } fragment F on T { b ...G } fragment G on T { c }", false},
      {"fragment F on T { a", " } { b ...F }", true},
      {"query Q($v: Int = 1", ") { a ... on T { b } }", true},
      {"{ a(x: ", "\"...\") b }", false},
      {"fragment F on T @d", "(x: {y: 1}) { ...G } { a }", false},
      {"fragment F on T @d(x: 1", ") { b } { a ...F }", true},
      {"{ a", " }", false},
  };
  for (const Case& c : cases) {
    for (size_t length = 0; length <= 48; ++length) {
      for (const char fill : {'a', ' ', ','}) {
        const std::string text = std::string(c.before) + std::string(length, fill) + std::string(c.after);
        EXPECT_EQ(OperationsUseFragments(text), c.uses) << text;
        if (c.uses) {
          EXPECT_FALSE(HashQueryString(text)) << text;
        }
      }
    }
  }
}

TEST(QueryHashTest, FragmentsFoundFromTheTokensAgreeWithTheHash) {
  size_t texts = 0;
  size_t used = 0;
  auto agree = [&](std::string_view text) {
    ++texts;
    const bool uses = OperationsUseFragments(text);
    used += uses;
    const auto hash = HashQueryString(text);
    if (uses) {
      EXPECT_FALSE(hash) << text;
    } else if (!hash) {
      EXPECT_FALSE(hash.error().Text().starts_with("unknown type:")) << text;
    }
  };
  const std::filesystem::path root = QUORB_SOURCE_DIR;
  for (const char* dir : {"src/gql/access/query_hash/testdata", "src/pkg/astparser/testdata/corpus",
                          "src/pkg/astprinter/testdata/roundtrip", "fuzz/corpus/parser",
                          "fuzz/corpus/normalization", "fuzz/corpus/stored_query"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / dir)) {
      std::string text = ReadCorpusFile(entry.path());
      agree(text);
      // Fuzz inputs start with a byte that chooses the mode; a NUL ends the
      // query.
      if (std::string_view(dir).starts_with("fuzz") && !text.empty()) {
        text.erase(0, 1);
        if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        agree(text);
      }
    }
  }
  std::mt19937 rng(37);
  for (int i = 0; i < 20000; ++i) agree(GeneratedDocument(rng));
  EXPECT_GT(texts, 20100u);
  EXPECT_GT(used, 5000u);
}


// Documents without fragments made of every piece of the grammar that the
// one-pass reading takes: descriptions, variable definitions with list
// types, defaults and directives, arguments of every value kind, aliases,
// names repeated under one parent, several operations of each type,
// comments and commas.
std::string GeneratedShape(std::mt19937& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* const kNoise[] = {"", " ", ",", "\n", "\r\n", "\t", "# note \xC3\xA9 {\n", " ,\n  "};
  static const char* const kValues[] = {
      "0", "-1", "12", "1.5", "-0.25e-3", "7E+2", "\"\"", "\"a b\"", "\"\\\" \\\\ \\/ \\b\\f\\n\\r\\t\"",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "true", "null", "ENUM", "[]", "[1, [2]]", "{}", "{a: {b: [\"x\"]}}", "$v",
  };
  static const char* const kNames[] = {"a", "b", "user", "id", "name", "_x", "A1", "on", "query", "fragment"};
  std::string out;
  auto noise = [&] {
    out += ' ';
    out += kNoise[pick(std::size(kNoise))];
  };
  auto value = [&](bool is_const) {
    const char* v = kValues[pick(std::size(kValues))];
    out += is_const && v[0] == '$' ? "1" : v;
  };
  auto arguments = [&](bool is_const) {
    out += '(';
    const size_t n = 1 + pick(3);
    for (size_t i = 0; i < n; ++i) {
      noise();
      out += kNames[pick(std::size(kNames))];
      out += ": ";
      value(is_const);
    }
    out += ')';
  };
  auto directives = [&](bool is_const) {
    while (pick(4) == 0) {
      out += " @d";
      if (pick(2) == 0) arguments(is_const);
    }
  };
  std::function<void(int)> selections = [&](int depth) {
    out += '{';
    const size_t count = 1 + pick(4);
    for (size_t i = 0; i < count; ++i) {
      noise();
      if (pick(4) == 0) out += std::string(kNames[pick(std::size(kNames))]) + ": ";
      out += kNames[pick(std::size(kNames))];
      if (pick(3) == 0) arguments(false);
      directives(false);
      if (depth < 4 && pick(2) == 0) {
        out += ' ';
        selections(depth + 1);
      }
    }
    noise();
    out += '}';
  };
  const size_t definitions = 1 + pick(3);
  for (size_t d = 0; d < definitions; ++d) {
    noise();
    const size_t kind = pick(4);
    if (kind != 0 && pick(4) == 0) out += "\"described\" ";
    if (kind != 0) {
      static const char* const kTypes[] = {"query", "mutation", "subscription"};
      out += kTypes[kind - 1];
      if (pick(2) == 0) out += " Op";
      if (pick(2) == 0) {
        out += '(';
        const size_t n = 1 + pick(2);
        for (size_t i = 0; i < n; ++i) {
          noise();
          if (pick(5) == 0) out += "\"v\" ";
          out += "$v" + std::to_string(i) + ": ";
          out += pick(2) == 0 ? "[In!]!" : "Int";
          if (pick(3) == 0) {
            out += " = ";
            value(true);
          }
          directives(true);
        }
        out += ')';
      }
      directives(false);
      out += ' ';
    }
    selections(0);
  }
  return out;
}

// `doc` with one byte deleted, replaced by one of `edits` or one of them
// inserted, at a place and in a way drawn from `rng`.
std::string OneByteEdited(const std::string& doc, std::string_view edits, std::mt19937& rng) {
  std::string edited = doc;
  const size_t at = rng() % edited.size();
  const char c = edits[rng() % edits.size()];
  switch (rng() % 3) {
    case 0:
      edited.erase(at, 1);
      break;
    case 1:
      edited[at] = c;
      break;
    default:
      edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), c);
      break;
  }
  return edited;
}

// The hash read in one pass is the strict reader's wherever it is given:
// on generated documents, on each of them with one byte deleted, replaced
// or inserted (most of which the strict reader refuses), and on the
// corpora. It must also be given for most documents it can read.
TEST(QueryHashTest, OnePassAgreesWithTheStrictReader) {
  auto strict = [](std::string_view query) -> Expected<std::string> {
    access_ast::Arena arena;
    query_parser::QueryDocument doc;
    if (Error err = query_parser::Parse(query, arena, doc)) return Unexpected(err);
    return HashQuery(&doc);
  };
  size_t given = 0;
  size_t refused = 0;
  auto agree = [&](std::string_view text) {
    const std::optional<std::string> fast = internal::HashInOnePass(text);
    const Expected<std::string> want = strict(text);
    if (!want) ++refused;
    if (!fast) return;
    ++given;
    ASSERT_TRUE(want) << text << "\nthe strict reader: " << want.error().Text();
    EXPECT_EQ(*fast, *want) << text;
  };
  std::mt19937 rng(4242);
  static const char kEdits[] = "{}()[]:!$=@&|.\"\\#,- \n\r\t0aZ_\x01\x7f\xC3\xEF";
  size_t generated = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string doc = GeneratedShape(rng);
    const size_t before = given;
    agree(doc);
    generated += given - before;
    for (int k = 0; k < 8; ++k) {
      const std::string edited = OneByteEdited(doc, std::string_view(kEdits, sizeof(kEdits) - 1), rng);
      agree(edited);
    }
  }
  EXPECT_EQ(generated, 4000u) << "generated documents left to the strict reader";
  EXPECT_GT(refused, 8000u);
  const std::filesystem::path root = QUORB_SOURCE_DIR;
  for (const char* dir : {"src/gql/access/query_hash/testdata", "src/pkg/astparser/testdata/corpus",
                          "src/pkg/astprinter/testdata/roundtrip", "fuzz/corpus/parser"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / dir)) agree(ReadCorpusFile(entry.path()));
  }
  std::mt19937 fragments(37);
  for (int i = 0; i < 5000; ++i) agree(GeneratedDocument(fragments));
}

// Every byte value inside a long name, before and after the sixteen bytes
// the name scan takes at once and at the end of the text: where the one
// pass gives a hash it is the strict reader's, and a name of letters,
// digits and '_' always gets one.
TEST(QueryHashTest, OnePassReadsEachByteOfANameAsTheStrictReader) {
  auto strict = [](std::string_view query) -> Expected<std::string> {
    access_ast::Arena arena;
    query_parser::QueryDocument doc;
    if (Error err = query_parser::Parse(query, arena, doc)) return Unexpected(err);
    return HashQuery(&doc);
  };
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool name_byte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    for (size_t at : {1, 2, 14, 15, 16, 17, 31, 32, 39}) {
      std::string name(40, 'n');
      name[at] = c;
      for (std::string_view close : {" }", "}"}) {
        for (std::string_view open : {"{", "{ a ", "query {\n    "}) {
          const std::string text = std::string(open) + name + std::string(close);
          const std::optional<std::string> fast = internal::HashInOnePass(text);
          const Expected<std::string> want = strict(text);
          if (name_byte) {
            EXPECT_TRUE(fast) << text;
          }
          if (!fast) continue;
          ASSERT_TRUE(want) << text;
          EXPECT_EQ(*fast, *want) << text;
        }
      }
    }
  }
}

// Runs of blanks of every kind and length before, inside and after a text's
// last token, complete texts and cut ones, comments last: where the one
// pass gives a hash it is the strict reader's, and a complete text always
// gets one.
TEST(QueryHashTest, OnePassReadsBlanksUpToTheEndAsTheStrictReader) {
  auto strict = [](std::string_view query) -> Expected<std::string> {
    access_ast::Arena arena;
    query_parser::QueryDocument doc;
    if (Error err = query_parser::Parse(query, arena, doc)) return Unexpected(err);
    return HashQuery(&doc);
  };
  struct Body {
    std::string_view text;
    bool complete;
  };
  const Body bodies[] = {
      {"{ a }", true},      {"{a}", true},         {"query { a { b } }", true}, {"{ a(x: 1) }", true},
      {"{ a(x: \"s\") }", true}, {"{ a } # c", true}, {"{ a", false},             {"{ a(x: 1", false},
      {"{ a(x: \"s", false}, {"{ a(x: -", false},   {"{", false},               {"", false},
  };
  const std::string_view blanks[] = {" ", "\t", "\n", "\r", ",", " \n", "\r\n", "\n    ", ", \t\n\r,"};
  for (const Body& body : bodies) {
    for (std::string_view run : blanks) {
      for (size_t count : {0, 1, 3, 17}) {
        std::string tail;
        for (size_t i = 0; i < count; ++i) tail += run;
        for (const std::string& text : {std::string(body.text) + tail, tail + std::string(body.text) + tail,
                                        std::string(body.text) + tail + "#", std::string(body.text) + tail + "# c\n"}) {
          const std::optional<std::string> fast = internal::HashInOnePass(text);
          const Expected<std::string> want = strict(text);
          if (body.complete) {
            EXPECT_TRUE(fast) << text;
          }
          if (!fast) {
            EXPECT_FALSE(want) << "left to the strict reader, which takes it: " << text;
            continue;
          }
          ASSERT_TRUE(want) << text;
          EXPECT_EQ(*fast, *want) << text;
        }
      }
    }
  }
}

// What the one pass leaves to the strict reader, which then answers: its
// refusals with their own text, and what it takes that the pass does not
// read (fragments, block strings, \u escapes, a byte-order mark, nesting
// at the bound).
TEST(QueryHashTest, OnePassLeavesTheRestToTheStrictReader) {
  const std::string_view left[] = {
      "",
      "{ a-b }",
      "{ a(x: [007]) }",
      "{ a(x: [1.]) }",
      "{ a(x: [1e]) }",
      "{ a(x: [1x]) }",
      "{ a(x: [1.5.1]) }",
      "{ a(x: [-0x]) }",
      "{ a(x: -) }",
      "{ a(x: \"\\q\") }",
      "{ a(x: \"\\u00e9\") }",
      "{ a(x: \"line\nbreak\") }",
      "{ a(x: \"\x01\") }",
      "{ a(x: \"\"\"block\"\"\") }",
      "{ a(x: & ) }",
      "query ($v: Int = $w) { a }",
      "query () { a }",
      "{ a() }",
      "\"described\" { a }",
      "{ a ...F } fragment F on T { b }",
      "{ a } fragment F on T { b }",
      "{ ... on T { a } }",
      "\xEF\xBB\xBF{ a }",
      "{ caf\xC3\xA9 }",
      "{ a } \x01",
  };
  for (std::string_view q : left) {
    EXPECT_FALSE(internal::HashInOnePass(q)) << q;
    access_ast::Arena arena;
    query_parser::QueryDocument doc;
    const Error err = query_parser::Parse(q, arena, doc);
    const Expected<std::string> hash = HashQueryString(q);
    if (err) {
      ASSERT_FALSE(hash) << q;
      EXPECT_EQ(hash.error().Text(), err.Text()) << q;
    } else {
      const Expected<std::string> want = HashQuery(&doc);
      ASSERT_EQ(static_cast<bool>(hash), static_cast<bool>(want)) << q;
      EXPECT_EQ(hash ? *hash : hash.error().Text(), want ? *want : want.error().Text()) << q;
    }
  }
  std::string at_bound = "{ ";
  std::string below_bound = "{ ";
  for (int i = 1; i < 128; ++i) at_bound += "a { ";
  for (int i = 1; i < 127; ++i) below_bound += "a { ";
  at_bound += "b" + std::string(128, '}');
  below_bound += "b" + std::string(127, '}');
  EXPECT_TRUE(internal::HashInOnePass(below_bound));
  EXPECT_EQ(internal::HashInOnePass(at_bound), *HashQueryString(at_bound));
}

}  // namespace
}  // namespace quorb::gql::access::query_hash

namespace quorb::gql::access::query_hash {
namespace {

// The strict reader alone, without the one pass HashQueryString tries
// first.
Expected<std::string> StrictHash(std::string_view query) {
  access_ast::Arena arena;
  query_parser::QueryDocument doc;
  if (Error err = query_parser::Parse(query, arena, doc)) return Unexpected(err);
  return HashQuery(&doc);
}

// The hash worked out from the tokens of the request path's parse of
// `text`, and whether that parse took the text (the request path asks for
// the hash only then).
struct Lexed {
  bool parsed = false;
  std::optional<std::string> hash;
};

Lexed LexedHashOf(std::string_view text) {
  LexedHash lexed(text);
  pkg::ast::Document doc;
  pkg::operationreport::Report report;
  if (Error err = doc.Input.ResetInputString(text)) return {};
  pkg::astparser::Parser parser;
  parser.tokenTap = &lexed;
  parser.Parse(doc, report);
  return Lexed{!report.HasErrors(), lexed.Hash()};
}

// Counts of a differential run.
struct Tally {
  size_t texts = 0;
  size_t parsed = 0;  // the lenient parse took the text
  size_t given = 0;   // and its tokens gave a hash
};

// Where the parse's tokens give a hash it is the strict reader's (whether
// or not the parse took the text); where the parse took the text, they
// give one exactly where the one pass over the text does, so that no text
// the one pass takes goes back to the strict reader.
void ExpectLexedAgrees(std::string_view text, Tally& tally) {
  ++tally.texts;
  const Lexed lexed = LexedHashOf(text);
  if (lexed.hash) {
    const Expected<std::string> want = StrictHash(text);
    ASSERT_TRUE(want) << "given a hash the strict reader refuses: " << testing::PrintToString(std::string(text))
                      << "\nthe strict reader: " << want.error().Text();
    EXPECT_EQ(*lexed.hash, *want) << testing::PrintToString(std::string(text));
  }
  if (!lexed.parsed) return;
  ++tally.parsed;
  if (lexed.hash) ++tally.given;
  EXPECT_EQ(lexed.hash.has_value(), internal::HashInOnePass(text).has_value())
      << testing::PrintToString(std::string(text));
}

// The corpora, generated documents of every piece of the grammar, and each
// of them with one byte deleted, replaced or inserted.
TEST(LexedHashTest, AgreesWithTheStrictReaderOnCorporaAndEditedTexts) {
  Tally tally;
  const std::filesystem::path root = QUORB_SOURCE_DIR;
  for (const char* dir : {"src/gql/access/query_hash/testdata", "src/pkg/astparser/testdata/corpus",
                          "src/pkg/astprinter/testdata/roundtrip", "fuzz/corpus/parser"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / dir)) {
      ExpectLexedAgrees(ReadCorpusFile(entry.path()), tally);
    }
  }
  std::mt19937 rng(9090);
  static const char kEdits[] = "{}()[]:!$=@&|.\"\\#,- \n\r\t0aZ_e.+\x01\x7f\xC3\xEF";
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = i % 3 == 2 ? GeneratedDocument(rng) : GeneratedShape(rng);
    ExpectLexedAgrees(doc, tally);
    for (int k = 0; k < 8; ++k) {
      const std::string edited = OneByteEdited(doc, std::string_view(kEdits, sizeof(kEdits) - 1), rng);
      ExpectLexedAgrees(edited, tally);
    }
  }
  // Most generated shapes are taken whole; many edited ones are not.
  EXPECT_GT(tally.given, 2000u);
  EXPECT_GT(tally.parsed - tally.given, 2000u);
}

// Each kind of token the two lexers read apart, and some they read alike,
// after 0 to 1,024 fields: every place of the lexer's 64-byte blocks and of
// the parser's chunks of 256 tokens (the tap sees each chunk on its own),
// inside a selection set and in a definition of its own.
TEST(LexedHashTest, AgreesAtEveryChunkEdge) {
  using namespace std::string_view_literals;
  enum Place { kSelection, kDefinition };  // inside the padding's selection set, or after it
  struct Case {
    Place place;
    std::string_view text;
    bool given;  // the tokens give a hash (where the parse takes the text)
  };
  const Case cases[] = {
      {kSelection, "a", true},
      {kDefinition, "query Q { a }", true},
      {kSelection, "a(x: 0, y: -1, z: -0.5e-3, w: 7E+2)", true},
      {kDefinition, "query Q($v: Int = -12) { a(x: $v) }", true},
      {kSelection, "a(x: \"s \\\" \\\\ \\/ \\b \\f \\n \\r \\t \x7f\xff\")", true},
      {kDefinition, "\"d\" query { a }", true},
      {kSelection, "a # comment\n b", true},
      {kDefinition, "# comment \xC3\xA9\n{ a }", true},
      {kSelection, "a # comment\n\n  # joined\r\n b", true},
      {kDefinition, "{ a } # last", true},
      {kSelection, "a(x: $v)", true},
      {kSelection, "a(x: [1, [2, {b: $v}]])", true},
      {kDefinition, "query ($v: [[Int!]!] = [[1]]) { a }", true},
      {kSelection, "a()", false},
      {kDefinition, "query Q() { a }", false},
      {kSelection, "a @d()", false},
      {kDefinition, "query Q @d() { a }", false},
      {kSelection, "a(x: 007)", false},
      {kDefinition, "query ($v: Int = 007) { a }", false},
      {kSelection, "a(x: 1.)", false},
      {kDefinition, "query ($v: Float = 1.) { a }", false},
      {kSelection, "a(x: 1e)", false},
      {kSelection, "a(x: 1.5e+)", false},
      {kSelection, "a(x: 1x)", false},
      {kSelection, "a(x: 0x1)", false},
      {kSelection, "a(x: 1.5.1)", false},
      {kSelection, "a(x: [1 .5])", false},
      {kSelection, "a(x: - 1)", false},
      {kSelection, "a(x: -a)", false},
      {kSelection, "a(x: -)", false},
      {kSelection, "a(x: --1)", false},
      {kSelection, "a(x: - # c\n 1)", false},
      {kSelection, "a(x: -\n1)", false},
      {kSelection, "a-b", false},
      {kDefinition, "query Q-R { a }", false},
      {kSelection, "caf\xC3\xA9", false},
      {kSelection, "\xC3\xA9", false},
      {kSelection, "a(x: \"\\q\")", false},
      {kSelection, "a(x: \"\\ \")", false},
      {kSelection, "a(x: \"\\u00e9\")", false},
      {kSelection, "a(x: \"\x01\")", false},
      {kSelection, "a(x: \"nul \0 inside\")"sv, false},
      {kSelection, "a(x: \"\\\0\")"sv, false},
      {kSelection, "a(x: \"line\nbreak\")", false},
      {kSelection, "a(x: \"escaped \\\nline\")", false},
      {kSelection, "a(x: \"line\rbreak\")", false},
      {kSelection, "a(x: \"unterminated)", false},
      {kSelection, "a(x: \"\"\"block\"\"\")", false},
      {kDefinition, "\"\"\"d\"\"\" { a }", false},
      {kDefinition, "\"d\" { a }", false},
      {kSelection, "a # control \x01 in a comment\n b", false},
      {kDefinition, "# \x1f\n{ a }", false},
      {kSelection, "a # nul \0 in a comment\n b"sv, false},
      {kDefinition, "{ a } # \0"sv, false},
      {kSelection, "a \0 b"sv, false},
      {kDefinition, "query ($v: Int = $w) { a }", false},
      {kDefinition, "query ($v: Int @d(x: $w)) { a }", false},
      {kSelection, "...F", false},
      {kDefinition, "fragment F on T { a }", false},
      {kSelection, "... on T { a }", false},
      {kSelection, "a(x: &)", false},
      {kSelection, "a(x: |)", false},
      {kSelection, "\xEF\xBB\xBF" "a", false},
      {kDefinition, "\xEF\xBB\xBF{ a }", false},
  };
  Tally tally;
  std::string padding;
  for (int n = 0; n <= 1024; ++n) {
    for (const Case& c : cases) {
      std::string text = "{ " + padding;
      if (c.place == kSelection) {
        text.append(c.text.data(), c.text.size());
        text += " }";
      } else {
        text += "z } ";
        text.append(c.text.data(), c.text.size());
      }
      const size_t given = tally.given;
      const size_t parsed = tally.parsed;
      ExpectLexedAgrees(text, tally);
      if (tally.parsed != parsed) {
        EXPECT_EQ(tally.given != given, c.given) << n << " " << testing::PrintToString(text);
      }
    }
    padding += "f" + std::to_string(n) + " ";
  }
  EXPECT_GT(tally.given, 10 * 1025u);
}

// Nesting up to the bound and past it, with the bound's level at every
// place of a chunk.
TEST(LexedHashTest, AgreesOnNestingAtTheBound) {
  Tally tally;
  for (int depth : {126, 127, 128, 129}) {
    for (int n = 0; n < 260; n += 7) {
      std::string text = "{ ";
      for (int i = 0; i < n; ++i) text += "p" + std::to_string(i) + " ";
      for (int i = 1; i < depth; ++i) text += "a { ";
      text += "b" + std::string(static_cast<size_t>(depth), '}');
      ExpectLexedAgrees(text, tally);
      std::string list = "{ a(x: " + std::string(static_cast<size_t>(depth - 1), '[') + "1" +
                         std::string(static_cast<size_t>(depth - 1), ']') + ") }";
      ExpectLexedAgrees(list, tally);
    }
  }
  EXPECT_GT(tally.given, 0u);
}

// Siblings are printed in the order of their names' bytes whatever their
// lengths and wherever they first differ: before, at and after the eighth
// byte, one a prefix of the other, bytes of each class ('0' < 'A' < '_' <
// 'a'), in the text's order and reversed, at two levels. Both one-pass
// readers hash as the strict reader does.
TEST(QueryHashTest, OrdersSiblingsByEveryByteOfTheirNames) {
  Tally tally;
  size_t given = 0;
  for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 40}) {
    std::string base;
    for (size_t i = 0; i < length; ++i) base += static_cast<char>('m' + i % 7);
    std::vector<std::string> names = {base, base + "a", base + "_", base + "0"};
    if (length > 1) names.push_back(base.substr(0, length - 1));
    for (size_t at = 0; at < length; ++at) {
      for (char c : std::string_view("0AZ_az")) {
        std::string name = base;
        name[at] = c;
        if (at == 0 && c == '0') continue;  // not a name
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (bool reversed : {false, true}) {
      std::vector<std::string> order = names;
      if (reversed) std::reverse(order.begin(), order.end());
      std::string inner;
      for (const std::string& name : order) inner += name + " ";
      std::string text = "{ ";
      for (const std::string& name : order) text += name + " { " + inner + "} ";
      text += "}";
      const Expected<std::string> want = StrictHash(text);
      ASSERT_TRUE(want) << text;
      const std::optional<std::string> one_pass = internal::HashInOnePass(text);
      ASSERT_TRUE(one_pass) << text;
      EXPECT_EQ(*one_pass, *want) << text;
      ExpectLexedAgrees(text, tally);
      if (LexedHashOf(text).hash) ++given;
    }
  }
  EXPECT_EQ(given, 32u);
}

// A parse that stops early gives no hash, whatever the tokens lexed before
// the stop; so does a tap that saw no tokens.
TEST(LexedHashTest, GivesNoneWithoutTheWholeText) {
  EXPECT_FALSE(LexedHash("{ a }").Hash());
  std::string text = "{ a } } { ";  // the parse stops at the second brace
  for (int i = 0; i < 600; ++i) text += "f" + std::to_string(i) + " ";
  text += "}";
  const Lexed lexed = LexedHashOf(text);
  EXPECT_FALSE(lexed.parsed);
  EXPECT_FALSE(lexed.hash);
}

}  // namespace
}  // namespace quorb::gql::access::query_hash
