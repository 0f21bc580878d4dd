// libFuzzer target for personal-data detection: on arbitrary bytes the
// skipping scan (which jumps over non-digits while every pattern is at its
// start) must find exactly what feeding every character to every pattern
// finds, for the social security number and the card patterns alike; the
// first-match scan, the compiled automaton and the engine's check must
// agree with both. Then the input's first bytes are read as a set of
// patterns of any shape (optional rules with repetitions, groups with
// checks, rules that take non-digits or no character at all) and the rest
// as the text: the automaton, when those patterns compile, and the
// checker's scans must still answer as the character scan does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "libs/pattern_matcher/pattern_matcher.h"
#include "sidecar/validator/pii.h"

namespace {

namespace pm = quorb::libs::pattern_matcher;
using quorb::sidecar::validator::CheckPIIWithPatternMatcher;
using quorb::sidecar::validator::PII;

using quorb::fuzz::Check;

// Whether the patterns are found in `text`, by every scan there is.
bool Compare(const std::vector<pm::Pattern>& patterns, const pm::Automaton* automaton, std::string_view text) {
  const std::vector<pm::Location> plain = pm::PatternChecker(patterns).FindAllLocationsByCharacter(text);
  const std::vector<pm::Location> fast = pm::PatternChecker(patterns).FindAllLocations(text);
  Check(fast == plain);
  for (const pm::Location& l : plain) {
    Check(0 <= l.start && l.start < l.end && l.end <= static_cast<int64_t>(text.size()));
  }
  pm::PatternChecker reused(patterns);
  Check(reused.HasMatch(text) == !plain.empty());
  Check(reused.HasMatch(text) == !plain.empty());  // a second scan starts clean
  if (automaton != nullptr) Check(automaton->HasMatch(text) == !plain.empty());
  return !plain.empty();
}

const pm::Automaton& Compiled(const std::vector<pm::Pattern>& patterns) {
  std::optional<pm::Automaton> a = pm::Automaton::Compile(patterns);
  Check(a.has_value());
  return *new pm::Automaton(std::move(*a));
}

// Reads patterns from the front of `in`, which keeps the rest. Characters
// come from a small alphabet so that rules and texts meet often.
std::vector<pm::Pattern> ReadPatterns(std::string_view* in) {
  static constexpr char32_t kAlphabet[] = {U'0', U'1', U'4', U'6', U'9', U'-', U'x', U' ', U'\u00e9', U'\uFFFD'};
  auto next = [&]() -> uint8_t {
    if (in->empty()) return 0;
    const auto b = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    return b;
  };
  auto character = [&] { return kAlphabet[next() % std::size(kAlphabet)]; };
  auto single = [&](uint8_t b) {
    pm::PatternRule rule;
    switch (b & 7) {
      case 0: rule.IsDigit = true; break;
      case 1: rule.IsEqual = pm::Arguments{.Char = character()}; break;
      case 2: rule.OneOf = pm::Arguments{.Chars = {character(), character()}}; break;
      case 3: rule.IsNotEqual = pm::Arguments{.Char = character()}; break;
      case 4: rule.IsDigit = true; rule.IsNotEqual = pm::Arguments{.Char = character()}; break;
      case 5: rule.OneOf = pm::Arguments{.Chars = {}}; break;
      case 6: rule.IsEqual = pm::Arguments{.Char = U'-'}; break;
      default: break;  // takes any character
    }
    return rule;
  };
  std::vector<pm::Pattern> out;
  for (int patterns = next() % 6; patterns > 0; --patterns) {
    std::vector<pm::PatternRule> rules;
    for (int n = next() % 7; n > 0; --n) {
      const uint8_t b = next();
      pm::PatternRule rule;
      if ((b & 0x70) == 0x70) {  // a group of one to three characters with a check
        for (int sub = 1 + next() % 3; sub > 0; --sub) rule.rules.push_back(single(next()));
        pm::GroupArguments chars;
        for (int k = next() % 4; k > 0; --k) chars.Chars.push_back(character());
        rule.group.push_back(b & 8 ? pm::GroupPatternRule{.IsEqual = chars} : pm::GroupPatternRule{.IsNotEqual = chars});
        rule.groupRunes.assign(rule.rules.size(), 0);
      } else {
        rule = single(b);
        rule.IsOptional = (b & 8) != 0;
        rule.Repeat = (b >> 4) & 7;
      }
      rules.push_back(std::move(rule));
    }
    out.emplace_back("fuzzed", std::move(rules));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<pm::Pattern> kSsn = pm::NewSocialSecurityNumberPatterns();
  static const std::vector<pm::Pattern> kCards = pm::NewCreditCardPatterns();
  static const pm::Automaton& ssn_automaton = Compiled(kSsn);
  static const pm::Automaton& cards_automaton = Compiled(kCards);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ssn = Compare(kSsn, &ssn_automaton, text);
  const bool card = Compare(kCards, &cards_automaton, text);
  Check(CheckPIIWithPatternMatcher(text, {PII::kSSN}) == ssn);
  Check(CheckPIIWithPatternMatcher(text, {PII::kCreditCard}) == card);
  Check(CheckPIIWithPatternMatcher(text, {PII::kCreditCard, PII::kSSN}) == (ssn || card));

  const std::vector<pm::Pattern> fuzzed = ReadPatterns(&text);
  const std::optional<pm::Automaton> automaton = pm::Automaton::Compile(fuzzed);
  Compare(fuzzed, automaton ? &*automaton : nullptr, text);
  return 0;
}
