// Streaming character patterns for personal-data detection.
//
// A `Pattern` is a list of character rules (a digit, one of some
// characters, a fixed character, an optional separator, a group of
// characters checked together) that advances one character at a time
// without backing up: a character that breaks a partial match is dropped,
// not tried again as the start of a new one. Several patterns run side by
// side over one pass of the text (`PatternChecker`).
//
// For the question whether anything is found at all, a set of patterns
// compiles to one table-driven automaton over bytes (`Automaton`) that
// answers exactly as feeding the patterns one character at a time does: one
// table step per byte inside runs that can match, and a vectorized search
// for the next byte that can begin a match everywhere else.
//
// The built-in patterns find social security numbers ("ssn") and payment
// card numbers ("credit_card_pattern_1" to "_3").
//
// Thread safety: patterns keep matching state; a checker belongs to one
// scan on one thread. Make fresh patterns (the New* functions) per scan. An
// automaton is immutable once compiled and may be shared by every thread.
#ifndef QUORB_LIBS_PATTERN_MATCHER_PATTERN_MATCHER_H_
#define QUORB_LIBS_PATTERN_MATCHER_PATTERN_MATCHER_H_

#include <array>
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

  friend class Automaton;  // reads and sets the matching state while compiling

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

// A set of patterns compiled to deterministic automata over the bytes of a
// text, one per pattern, read side by side: the state of each after a
// prefix stands for that pattern's matching state after the prefix, the
// positions aside. `HasMatch` answers exactly as `PatternChecker::HasMatch`
// over the same patterns.
//
// Bytes from 0x80 all step as one class: a pattern set compiles only when
// none of its rules accepts a character from U+0080 on and such a
// character leaves the automata where a second one would (so reading a
// multibyte character byte by byte ends where reading it whole does).
// Memory: a few tens of KB for the built-in patterns; `Compile` takes well
// under a millisecond for them, so keep a compiled automaton rather than
// compiling per scan.
class Automaton {
 public:
  // More states than this in one pattern and the patterns are not compiled.
  static constexpr std::size_t kMaxStates = 1 << 14;
  // Patterns read side by side in one pass; more take further passes.
  static constexpr std::size_t kLanes = 4;
  // A larger table of steps over two bytes and the patterns are not compiled.
  static constexpr std::size_t kMaxPairEntries = 1 << 20;

  // The automaton of `patterns` from their start (their current matching
  // state is not read), or none when they do not compile (see above).
  static std::optional<Automaton> Compile(const std::vector<Pattern>& patterns);

  // True when some pattern is found in `text`; reading stops there.
  bool HasMatch(std::string_view text) const;

  // The size of the table: rows of one entry per byte class.
  std::size_t Rows() const { return next_.size() / classes_; }
  std::size_t Classes() const { return classes_; }

 private:
  struct PatternState;
  // Up to kLanes patterns read side by side: their start rows, and the
  // bytes [lo, lo + span] that take one of them off its start.
  struct LaneSet {
    uint32_t lanes = 0;
    std::array<uint32_t, kLanes> start{};
    uint8_t lo = 0;
    uint8_t span = 0;
  };

  Automaton() = default;

  template <std::size_t kN>
  bool Scan(const LaneSet& set, std::string_view text) const;

  // Every pattern's automaton in one table: next_[r + class] is the row
  // after reading a byte of that class in the row r, rows given as their
  // offsets r = index * classes_. Row 0 is "found" for every pattern.
  std::vector<uint32_t> next_;
  // The same over two bytes, rows as offsets in this table (row *
  // classes_^2): pairs_[r + first_[b0] + class_[b1]].
  std::vector<uint32_t> pairs_;
  std::array<uint16_t, 256> first_{};
  std::array<uint8_t, 256> class_{};
  uint32_t classes_ = 1;
  std::vector<LaneSet> sets_;  // none can find anything when empty
};

}  // namespace quorb::libs::pattern_matcher

#endif  // QUORB_LIBS_PATTERN_MATCHER_PATTERN_MATCHER_H_
