#include "gql/query/query_validator/ascii_pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "gql/query/query_validator/query_validator.h"

namespace quorb::gql::query::query_validator {
namespace {

// The rule of `pattern` with RE2 alone beside it.
struct Both {
  Rule rule;
  Rule re2_only;
};

std::optional<Both> RulesOf(const std::string& pattern) {
  auto rule = NewRule(pattern);
  if (!rule) return std::nullopt;
  Rule re2_only = *rule;
  re2_only.Ascii = nullptr;
  return Both{*rule, re2_only};
}

// Which patterns take the table: the settings' usual forms do, with the
// answers RE2 gives; the rest are RE2's alone.
TEST(AsciiPatternTest, PlainFormsCompileAndTheRestIsLeftToRE2) {
  const struct {
    std::string pattern;
    bool compiles;
  } cases[] = {
      {"^[a-z][a-zA-Z0-9]*$", true},
      {"^[A-Z][a-zA-Z0-9]*$", true},
      {"^[^<>]*$", true},
      {"", true},
      {"^$", true},
      {"$", true},
      {"abc", true},
      {"^get", true},
      {"\\.json$", true},
      {"^[\\w-]{1,64}$", true},
      {"^\\d{3}-\\d{4}$", true},
      {"[-a][a-][^-]", true},
      {"a.c", true},
      {"x?y+z*", true},
      {"^\\S+$", true},
      {"[^\\s\\d]", true},
      {"(a|b)", false},
      {"a|b", false},
      {"(?i)abc", false},
      {"a*?", false},
      {"a+?", false},
      {"\\bword", false},
      {"\\Aabc", false},
      {"\\pL", false},
      {"[[:alpha:]]", false},
      {"[]a]", false},
      {"[a-c-e]", false},
      {"a^b", false},
      {"a$b", false},
      {"caf\xc3\xa9", false},
      {"\\_", false},
      {"a{,3}", false},
      {"a{2", false},
      {"\\x41", false},
      {"^[a-z0-9_]{1,127}$", true},
      {"[a-z]{128}", false},  // more atoms than the table takes
      {"a{60}b{70}", false},
  };
  for (const auto& c : cases) {
    auto rule = NewRule(c.pattern);
    ASSERT_TRUE(rule.has_value()) << c.pattern;
    EXPECT_EQ(rule->Ascii != nullptr, c.compiles) << c.pattern;
    EXPECT_EQ(AsciiPattern::Compile(c.pattern).has_value(), c.compiles) << c.pattern;
  }
}

TEST(AsciiPatternTest, AnswersAsRE2OnTheSettingsPatterns) {
  const struct {
    std::string pattern;
    std::string value;
    bool found;
  } cases[] = {
      {"^[a-z][a-zA-Z0-9]*$", "recent", true},
      {"^[a-z][a-zA-Z0-9]*$", "Recent", false},
      {"^[a-z][a-zA-Z0-9]*$", "recent_1", false},
      {"^[a-z][a-zA-Z0-9]*$", "recent\n", false},
      {"^[a-z][a-zA-Z0-9]*$", "", false},
      {"^[A-Z][a-zA-Z0-9]*$", "Dashboard", true},
      {"^[^<>]*$", "graphql security", true},
      {"^[^<>]*$", "a\nb", true},
      {"^[^<>]*$", "<script>", false},
      {"^[^<>]*$", "caf\xc3\xa9", true},   // read by RE2
      {"^[^<>]*$", "caf\xc3\xa9<", false},  // read by RE2
      {"^[a-z]", "a\xff", true},            // known before the byte
      {"^[a-z]+$", "a\xff", false},         // read by RE2
      {"", "", true},
      {"$", "anything", true},
      {"^$", "", true},
      {"^$", "x", false},
  };
  for (const auto& c : cases) {
    const std::optional<Both> rules = RulesOf(c.pattern);
    ASSERT_TRUE(rules.has_value()) << c.pattern;
    ASSERT_NE(rules->rule.Ascii, nullptr) << c.pattern;
    EXPECT_EQ(rules->rule.Matches(c.value), c.found) << c.pattern << " on " << c.value;
    EXPECT_EQ(re2::RE2::PartialMatch(c.value, *rules->rule.Regex), c.found) << c.pattern << " on " << c.value;
  }
}

// A count with a leading zero ("{01}", "{1,02}", "{00}") is no count to
// RE2: the brace and what follows are literal bytes. Such patterns are left
// to RE2, and every rule answers as RE2 does on the values that tell the
// two readings apart.
TEST(AsciiPatternTest, CountsWithALeadingZeroAreLiteralAsRE2ReadsThem) {
  const std::string patterns[] = {"^a{01}$", "^a{1,02}$", "^a{00}$", "^a{0,01}$", "a{01,2}", "^[a-z]{01,30}$",
                                  "^\\d{0001}$"};
  const std::string values[] = {"", "a", "aa", "ab", "a{01}", "a{1,02}", "a{00}", "a{0,01}", "a{01,2}",
                                "name", "x{01,30}", "\\d{0001}", "7", "7{0001}"};
  for (const std::string& pattern : patterns) {
    const std::optional<Both> rules = RulesOf(pattern);
    ASSERT_TRUE(rules.has_value()) << pattern;
    EXPECT_EQ(rules->rule.Ascii, nullptr) << pattern;
    for (const std::string& value : values) {
      EXPECT_EQ(rules->rule.Matches(value), re2::RE2::PartialMatch(value, *rules->rule.Regex))
          << "pattern '" << pattern << "' value '" << value << "'";
    }
  }
  // Counts without one still take the table.
  for (const std::string pattern : {"^a{0}$", "^a{10}$", "^a{0,10}$", "^a{1,}$"}) {
    EXPECT_TRUE(AsciiPattern::Compile(pattern).has_value()) << pattern;
  }
}

// Generated patterns of the plain form and beyond, each against generated
// values: a rule answers as RE2's partial match does, whether its table
// answers or RE2 does.
TEST(AsciiPatternTest, AgreesWithRE2OnGeneratedPatternsAndValues) {
  std::mt19937 gen(20261217);
  const auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(gen)]; };
  const std::vector<std::string> atoms = {
      "a", "b", "Z", "0", "9", "_", "-", " ", "<", "\n", ".", "\\.", "\\-", "\\$", "\\^", "\\*", "\\d", "\\D",
      "\\w", "\\W", "\\s", "\\S", "[a-c]", "[^<>]", "[^a-z0-9]", "[-a]", "[a-]", "[\\d_]", "[^\\s]", "[A-Za-z0-9_]",
      "[^\\n]", "[.*+?]", "[\\]]", "[\\-x]", "[ -/]", "[^-]", "[\t\v\f\r]",
      // Beyond the plain form: RE2 answers.
      "(a|b)", "(?i)a", "\\b", "[[:digit:]]", "\\x41", "\xc3\xa9"};
  const std::vector<std::string> repeats = {"", "", "", "*", "+", "?", "{2}", "{0,2}", "{1,}", "{0}", "*?", "{3,5}"};
  const std::vector<std::string> pieces = {"a", "b", "Z", "z", "0", "5", "_", "-", ".", "<", ">", " ", "\n", "\t",
                                           "\v", "\f", "\r", "$", "^", "*", "\xc3\xa9", "\xff", "ab", "Zz0"};
  size_t compiled = 0;
  size_t answered = 0;
  size_t found = 0;
  size_t checked = 0;
  for (int p = 0; p < 3000; ++p) {
    std::string pattern;
    if (gen() % 2) pattern += '^';
    const size_t atoms_count = gen() % 5;
    for (size_t k = 0; k < atoms_count; ++k) pattern += pick(atoms) + pick(repeats);
    if (gen() % 2) pattern += '$';
    const std::optional<Both> rules = RulesOf(pattern);
    if (!rules) continue;  // RE2 refuses it: no rule is ever made of it
    compiled += rules->rule.Ascii != nullptr;
    for (int v = 0; v < 40; ++v) {
      std::string value;
      const size_t length = gen() % 9;
      for (size_t k = 0; k < length; ++k) value += pick(pieces);
      const bool want = re2::RE2::PartialMatch(value, *rules->rule.Regex);
      ASSERT_EQ(rules->rule.Matches(value), want) << "pattern '" << pattern << "' value '" << value << "'";
      ASSERT_EQ(rules->re2_only.Matches(value), want) << "pattern '" << pattern << "' value '" << value << "'";
      if (rules->rule.Ascii != nullptr &&
          rules->rule.Ascii->Search(value) != AsciiPattern::Answer::kNotAscii) {
        ++answered;
      }
      found += want;
      ++checked;
    }
  }
  // The generated cases reach both ways and both answers.
  EXPECT_GT(compiled, 1000u);
  EXPECT_GT(answered, checked / 3);
  EXPECT_GT(found, checked / 10);
  EXPECT_LT(found, checked - checked / 10);
}

}  // namespace
}  // namespace quorb::gql::query::query_validator
