// Streaming character patterns for personal-data detection.
//
// A `Pattern` is a list of character rules (a digit, one of some
// characters, a fixed character, an optional separator, a group of
// characters checked together) that advances one character at a time
// without backing up: a character that breaks a partial match is dropped,
// not tried again as the start of a new one. Several patterns run side by
// side over one pass of the text (`PatternChecker`).
//
// The built-in patterns find social security numbers ("ssn") and payment
// card numbers ("credit_card_pattern_1" to "_3").
//
// Thread safety: patterns keep matching state; a checker belongs to one
// scan on one thread. Make fresh patterns (the New* functions) per scan.
#ifndef QUORB_LIBS_PATTERN_MATCHER_PATTERN_MATCHER_H_
#define QUORB_LIBS_PATTERN_MATCHER_PATTERN_MATCHER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb::libs::pattern_matcher {

struct Arguments {
  char32_t Char = 0;
  std::vector<char32_t> Chars = {};
};

struct GroupArguments {
  std::vector<char32_t> Chars = {};
};

// A check on the characters a group collected.
struct GroupPatternRule {
  std::optional<GroupArguments> IsEqual = {};
  std::optional<GroupArguments> IsNotEqual = {};
};

struct PatternRule {
  std::optional<Arguments> OneOf = {};       // the character is one of Chars
  std::optional<Arguments> IsEqual = {};     // the character is Char
  std::optional<Arguments> IsNotEqual = {};  // the character is not Char
  bool IsDigit = false;                      // the character is 0 to 9
  int64_t Repeat = 0;                        // this many characters in a row; 0 or 1: once
  bool IsOptional = false;  // a failing character skips the rule and tries the next one
  // A group: one character per sub-rule, then the group checks on them.
  std::vector<PatternRule> rules = {};
  std::vector<GroupPatternRule> group = {};
  std::vector<char32_t> groupRunes = {};  // one slot per sub-rule
};

// One named pattern with its matching state.
class Pattern {
 public:
  Pattern(std::string name, std::vector<PatternRule> rules);

  // Feeds the character `c` found at byte `position`. Returns true and the
  // byte position where the match began when `c` completes a match (the
  // pattern is then reset); false otherwise.
  std::pair<bool, int64_t> Process(int64_t position, char32_t c);

  // Clears the matching state.
  void Reset();

  // True when the pattern holds no partial match.
  bool AtStart() const {
    return !prevCorrect_ && startPosition_ == 0 && ruleIndex_ == 0 && repeat_ == 0 && groupRuleIndex_ == 0;
  }

  const std::string& Name() const { return name_; }
  const std::vector<PatternRule>& Rules() const { return rules_; }

 private:
  // A rule's tests for characters below 128 as a bit set; other characters
  // are tested on the rule itself.
  struct AsciiTest {
    uint64_t bits[2];
    bool Passes(const PatternRule& rule, char32_t c) const;
  };
  const AsciiTest& TestOf(std::size_t rule, std::size_t sub) const { return tests_[test_base_[rule] + sub]; }

  std::string name_;
  std::vector<PatternRule> rules_;
  std::vector<AsciiTest> tests_;         // a rule's test, or one per sub-rule of a group
  std::vector<std::size_t> test_base_;   // where each rule's tests start in tests_
  bool prevCorrect_ = false;
  int64_t startPosition_ = 0;
  int64_t ruleIndex_ = 0;
  int64_t repeat_ = 0;
  int64_t groupRuleIndex_ = 0;
  int64_t groupStartPosition_ = 0;
};

// True when every check passes on the collected characters: `IsEqual`
// wants exactly its characters, `IsNotEqual` anything else.
bool FollowGroupRules(const std::vector<GroupPatternRule>& group, const std::vector<char32_t>& runes);

// The built-in patterns.
std::vector<PatternRule> NewSocialSecurityNumberPattern();
std::vector<Pattern> NewSocialSecurityNumberPatterns();
std::vector<Pattern> NewCreditCardPatterns();

// A [start, end) byte range of a match; end is the byte position of the
// match's last character plus one.
struct Location {
  int64_t start;
  int64_t end;
  friend bool operator==(const Location&, const Location&) = default;
};

// Runs patterns side by side over a text, decoded as UTF-8 (an invalid
// byte reads as U+FFFD and advances one byte).
class PatternChecker {
 public:
  explicit PatternChecker(std::vector<Pattern> patterns);

  // Every match of every pattern, in the order found.
  std::vector<Location> FindAllLocations(std::string_view text);

  // True at the first match of any pattern; the text after it is not read.
  bool HasMatch(std::string_view text);

  // As FindAllLocations, feeding every character to every pattern (no
  // skipping); the reference the skipping scan is checked against.
  std::vector<Location> FindAllLocationsByCharacter(std::string_view text);

 private:
  template <bool kStopAtFirst, bool kSkip>
  bool Scan(std::string_view text, std::vector<Location>* out);

  std::vector<Pattern> patterns_;
  // True when no pattern can start on a character other than an ASCII digit:
  // while every pattern is at its start, other bytes change nothing and are
  // skipped in blocks.
  bool digits_start_ = false;
};

}  // namespace quorb::libs::pattern_matcher

#endif  // QUORB_LIBS_PATTERN_MATCHER_PATTERN_MATCHER_H_
