#include "sidecar/validator/pii.h"

#include <utility>
#include <vector>

#include "libs/log/log.h"
#include "libs/pattern_matcher/pattern_matcher.h"

namespace quorb::sidecar::validator {
namespace {

namespace log = libs::log;
namespace pm = libs::pattern_matcher;

// This thread's checker for a set of kinds (bit 0 "SSN", bit 1
// "CreditCard"), built on first use. Patterns advance independently, so one
// pass with the patterns of several kinds finds a match exactly when one of
// the passes per kind would, at half the reading.
pm::PatternChecker& CheckerOf(unsigned kinds) {
  auto patterns = [](unsigned set) {
    std::vector<pm::Pattern> all;
    if (set & 1u) {
      for (pm::Pattern& p : pm::NewSocialSecurityNumberPatterns()) all.push_back(std::move(p));
    }
    if (set & 2u) {
      for (pm::Pattern& p : pm::NewCreditCardPatterns()) all.push_back(std::move(p));
    }
    return all;
  };
  static thread_local pm::PatternChecker ssn(patterns(1u));
  static thread_local pm::PatternChecker cards(patterns(2u));
  static thread_local pm::PatternChecker both(patterns(3u));
  return kinds == 1u ? ssn : kinds == 2u ? cards : both;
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
  return set != 0 && CheckerOf(set).HasMatch(text);
}

}  // namespace quorb::sidecar::validator
