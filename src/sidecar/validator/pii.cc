#include "sidecar/validator/pii.h"

#include <optional>
#include <utility>
#include <vector>

#include "libs/log/log.h"
#include "libs/pattern_matcher/pattern_matcher.h"

namespace quorb::sidecar::validator {
namespace {

namespace log = libs::log;
namespace pm = libs::pattern_matcher;

// The patterns of a set of kinds (bit 0 "SSN", bit 1 "CreditCard").
// Patterns advance independently, so one pass with the patterns of several
// kinds finds a match exactly when one of the passes per kind would, at
// half the reading.
std::vector<pm::Pattern> PatternsOf(unsigned set) {
  std::vector<pm::Pattern> all;
  if (set & 1u) {
    for (pm::Pattern& p : pm::NewSocialSecurityNumberPatterns()) all.push_back(std::move(p));
  }
  if (set & 2u) {
    for (pm::Pattern& p : pm::NewCreditCardPatterns()) all.push_back(std::move(p));
  }
  return all;
}

// The patterns of a set of kinds compiled to one automaton, shared by every
// thread; none when they do not compile. Built once for the process and
// never freed, so that a host thread still scanning while the process exits
// reads live tables.
const pm::Automaton* AutomatonOf(unsigned set) {
  auto compile = [](unsigned kinds) -> const pm::Automaton* {
    std::optional<pm::Automaton> a = pm::Automaton::Compile(PatternsOf(kinds));
    return a ? new pm::Automaton(std::move(*a)) : nullptr;
  };
  static const pm::Automaton* const automata[4] = {nullptr, compile(1u), compile(2u), compile(3u)};
  return automata[set];
}

// This thread's checker for a set of kinds, built on first use: the scan
// when the patterns do not compile to an automaton.
pm::PatternChecker& CheckerOf(unsigned set) {
  static thread_local pm::PatternChecker ssn(PatternsOf(1u));
  static thread_local pm::PatternChecker cards(PatternsOf(2u));
  static thread_local pm::PatternChecker both(PatternsOf(3u));
  return set == 1u ? ssn : set == 2u ? cards : both;
}

}  // namespace

bool CheckPIIWithPatternMatcher(std::optional<std::string_view> body, const std::vector<PII>& kinds) {
  const std::string_view text = body ? *body : std::string_view("<nil>");
  unsigned set = 0;
  for (PII kind : kinds) {
    if (log::Enabled(log::Level::kDebug)) log::Debug().Msgf("applying PII type '{}'", ent::types::String(kind));
    if (kind == PII::kSSN) set |= 1u;
    if (kind == PII::kCreditCard) set |= 2u;
  }
  if (set == 0) return false;
  if (const pm::Automaton* a = AutomatonOf(set)) return a->HasMatch(text);
  return CheckerOf(set).HasMatch(text);
}

}  // namespace quorb::sidecar::validator
