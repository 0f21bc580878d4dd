#include "libs/pattern_matcher/pattern_matcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorb::libs::pattern_matcher {
namespace {

bool HasSsn(std::string_view text) { return PatternChecker(NewSocialSecurityNumberPatterns()).HasMatch(text); }
bool HasCard(std::string_view text) { return PatternChecker(NewCreditCardPatterns()).HasMatch(text); }

TEST(PatternMatcherTest, SocialSecurityNumbers) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"ssn":"123-45-6789"})", true},
      {"123-45-6789", true},
      {R"({"ssn":"123456789"})", false},
      {R"("000-12-3456")", false},
      {R"("666-12-3456")", false},
      {R"("912-34-5678")", false},
      {R"("123-00-4567")", false},
      {R"("123-45-0000")", false},
      // The matcher does not back up: a digit right before the number
      // breaks the first attempt and the number is not found.
      {"1123-45-6789", false},
      {"x123-45-6789 then 234-56-7890", true},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HasSsn(text), want) << text;
}

TEST(PatternMatcherTest, CardNumbers) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"("4111111111111111")", true},
      {R"("5111-1111-1111-1111")", true},
      {R"("4111 1111 1111 1111")", false},
      {R"("6011-1111-1111-1117")", true},
      {R"("6011111111111117")", true},
      {R"("378282246310005")", true},
      {R"("3782-822463-10005")", true},
      {R"("411111111111")", false},
      {R"("7111111111111111")", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HasCard(text), want) << text;
  // A card number is not a social security number.
  EXPECT_FALSE(HasSsn(R"("4111111111111111")"));
}

TEST(PatternMatcherTest, LocationsAreByteRanges) {
  PatternChecker c(NewSocialSecurityNumberPatterns());
  // "é" takes two bytes: positions are byte positions.
  std::string text = "é 123-45-6789, 234-56-7890";
  std::vector<Location> got = c.FindAllLocations(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Location{3, 14}));
  EXPECT_EQ(text.substr(3, 11), "123-45-6789");
  EXPECT_EQ(got[1], (Location{16, 27}));

  // A match that starts at byte 0.
  EXPECT_EQ(c.FindAllLocations("123-45-6789"), (std::vector<Location>{{0, 11}}));
}

TEST(PatternMatcherTest, FollowGroupRules) {
  std::vector<GroupPatternRule> equal = {{.IsEqual = GroupArguments{{U'1', U'2'}}}};
  std::vector<GroupPatternRule> not_equal = {{.IsNotEqual = GroupArguments{{U'1', U'2'}}}};
  EXPECT_TRUE(FollowGroupRules(equal, {U'1', U'2'}));
  EXPECT_FALSE(FollowGroupRules(equal, {U'1', U'2', U'3'}));
  EXPECT_FALSE(FollowGroupRules(not_equal, {U'1', U'2'}));
  EXPECT_TRUE(FollowGroupRules(not_equal, {U'1'}));
  EXPECT_TRUE(FollowGroupRules({}, {}));
}

// The scan that skips non-digits between matches finds exactly what feeding
// every character finds, on random texts rich in near misses, separators,
// multi-byte characters and invalid bytes.
TEST(PatternMatcherTest, SkippingScanEqualsCharacterScan) {
  std::mt19937 rng(20261214);
  const std::vector<std::string> pieces = {"0", "1", "3", "4", "5", "6", "9", "-", "--", " ", "\"", "x",
                                           "é", "\xe2\x82", "\xff", "6011", "123-45-", "4111", "000", "666"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 200);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    for (auto make : {NewSocialSecurityNumberPatterns, NewCreditCardPatterns}) {
      PatternChecker fast(make());
      PatternChecker plain(make());
      std::vector<Location> want = plain.FindAllLocationsByCharacter(text);
      ASSERT_EQ(fast.FindAllLocations(text), want) << text;
      ASSERT_EQ(fast.HasMatch(text), !want.empty()) << text;
    }
  }
}

// Patterns beside the built-in ones, one set each, for the automaton's
// exactness on rules the built-in patterns do not use.
// A trailing optional rule: a failing character completes the match.
std::vector<Pattern> TrailingOptional() {
  return {Pattern("trailing_optional",
                  {PatternRule{.IsEqual = Arguments{.Char = U'7'}},
                   PatternRule{.IsEqual = Arguments{.Char = U'-'}, .IsOptional = true}})};
}
// An optional rule with repetitions: the count left when it fails carries
// over to the next rule, which then takes fewer digits.
std::vector<Pattern> OptionalRepeat() {
  return {Pattern("optional_repeat", {PatternRule{.IsEqual = Arguments{.Char = U'x'}},
                                      PatternRule{.IsEqual = Arguments{.Char = U'-'}, .Repeat = 3, .IsOptional = true},
                                      PatternRule{.IsDigit = true, .Repeat = 4}})};
}
// A group with an equality check, a sub-rule taking a letter, and a rule
// after it.
std::vector<Pattern> EqualGroup() {
  PatternRule pair{.rules = {PatternRule{.IsDigit = true}, PatternRule{.OneOf = Arguments{.Chars = {U'1', U'x'}}}},
                   .group = {GroupPatternRule{.IsEqual = GroupArguments{{U'4', U'1'}}}},
                   .groupRunes = {0, 0}};
  return {Pattern("equal_group", {pair, PatternRule{.IsDigit = true, .Repeat = 2}})};
}

std::vector<Pattern> AllBuiltIn() {
  std::vector<Pattern> all = NewSocialSecurityNumberPatterns();
  for (Pattern& p : NewCreditCardPatterns()) all.push_back(std::move(p));
  return all;
}

// The automaton answers as feeding every character to every pattern does,
// on random texts rich in near misses, separators, multibyte characters,
// invalid bytes and long runs that cross the vectorized search's blocks.
TEST(AutomatonTest, AnswersAsTheCharacterScan) {
  const std::vector<std::vector<Pattern> (*)()> sets = {NewSocialSecurityNumberPatterns, NewCreditCardPatterns,
                                                          AllBuiltIn, TrailingOptional,
                                                          OptionalRepeat,  EqualGroup};
  std::mt19937 rng(20261215);
  const std::vector<std::string> pieces = {
      "0", "1", "3", "4", "5", "6", "7", "9", "-", "---", " ", "\"", "x", "\xc3\xa9", "\xe2\x82", "\xff",
      "\x80", "6011", "123-45-", "4111", "000", "666", "41", "x-", std::string(40, 'a'), std::string(17, ' ')};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 120);
  for (auto make : sets) {
    const std::optional<Automaton> a = Automaton::Compile(make());
    ASSERT_TRUE(a.has_value());
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
      const bool want = !PatternChecker(make()).FindAllLocationsByCharacter(text).empty();
      ASSERT_EQ(a->HasMatch(text), want) << make().front().Name() << ": " << testing::PrintToString(text);
    }
  }
}

TEST(AutomatonTest, FindsAtEveryOffsetOfLongText) {
  const std::optional<Automaton> a = Automaton::Compile(AllBuiltIn());
  ASSERT_TRUE(a.has_value());
  const std::pair<std::string_view, bool> numbers[] = {
      {"123-45-6789", true}, {"4111-1111-1111-1111", true}, {"378282246310005", true},
      {"123-45-678", false}, {"1123-45-6789", false},       {"4111 1111 1111 1111", false},
  };
  for (const auto& [number, want] : numbers) {
    for (std::size_t offset = 0; offset < 70; ++offset) {
      for (std::string_view filler : {std::string_view("a"), std::string_view("\xc3\xa9")}) {
        std::string text;
        while (text.size() < offset) text += filler;
        text += number;
        EXPECT_EQ(a->HasMatch(text), want) << number << " at " << offset;
        EXPECT_EQ(a->HasMatch(text + std::string(50, '"')), want) << number << " at " << offset;
      }
    }
  }
}

TEST(AutomatonTest, RulesAcceptingNonAsciiCharactersDoNotCompile) {
  const PatternRule accepting[] = {
      PatternRule{.IsNotEqual = Arguments{.Char = U'-'}},
      PatternRule{.IsEqual = Arguments{.Char = U'\u00e9'}},
      PatternRule{.OneOf = Arguments{.Chars = {U'1', U'\u20ac'}}},
      PatternRule{.IsOptional = true},
  };
  for (const PatternRule& rule : accepting) {
    std::vector<Pattern> set = NewCreditCardPatterns();
    set.emplace_back("wide", std::vector<PatternRule>{PatternRule{.IsDigit = true}, rule});
    EXPECT_FALSE(Automaton::Compile(set).has_value());
    PatternRule group{.rules = {PatternRule{.IsDigit = true}, rule}, .groupRunes = {0, 0}};
    EXPECT_FALSE(Automaton::Compile({Pattern("wide_group", {group})}).has_value());
  }
}

TEST(AutomatonTest, EdgeSets) {
  // No pattern: nothing is ever found.
  const std::optional<Automaton> none = Automaton::Compile({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->HasMatch("123-45-6789"));
  // A pattern without rules matches at the first character, of any kind.
  const std::optional<Automaton> empty = Automaton::Compile({Pattern("empty", {})});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->HasMatch(""));
  EXPECT_TRUE(empty->HasMatch("\xff"));
  EXPECT_TRUE(empty->HasMatch("a"));
  // A pattern that cannot get past its first rule is never found.
  const std::optional<Automaton> never =
      Automaton::Compile({Pattern("never", {PatternRule{.OneOf = Arguments{.Chars = {}}}})});
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->HasMatch(std::string(100, '1')));
  // Too many states: a long repetition is left to the character scan.
  EXPECT_FALSE(Automaton::Compile({Pattern("long", {PatternRule{.IsDigit = true, .Repeat = 1 << 20}})}).has_value());
}

}  // namespace
}  // namespace quorb::libs::pattern_matcher
