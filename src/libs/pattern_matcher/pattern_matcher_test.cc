#include "libs/pattern_matcher/pattern_matcher.h"

#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace quorb::libs::pattern_matcher
