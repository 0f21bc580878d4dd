#include "sidecar/validator/pii.h"

#include "libs/log/log.h"
#include "libs/pattern_matcher/pattern_matcher.h"

namespace quorb::sidecar::validator {
namespace {

namespace log = libs::log;
namespace pm = libs::pattern_matcher;

// This thread's checker of `kind`, built on first use; null for a kind
// without patterns.
pm::PatternChecker* CheckerOf(PII kind) {
  static thread_local pm::PatternChecker ssn(pm::NewSocialSecurityNumberPatterns());
  static thread_local pm::PatternChecker cards(pm::NewCreditCardPatterns());
  switch (kind) {
    case PII::kSSN:
      return &ssn;
    case PII::kCreditCard:
      return &cards;
  }
  return nullptr;
}

}  // namespace

bool CheckPIIWithPatternMatcher(std::optional<std::string_view> body, const std::vector<PII>& kinds) {
  const std::string_view text = body ? *body : std::string_view("<nil>");
  for (PII kind : kinds) {
    if (log::Enabled(log::Level::kDebug)) log::Debug().Msgf("applying PII type '{}'", ent::types::String(kind));
    pm::PatternChecker* checker = CheckerOf(kind);
    if (checker && checker->HasMatch(text)) return true;
  }
  return false;
}

}  // namespace quorb::sidecar::validator
