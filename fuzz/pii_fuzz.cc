// libFuzzer target for personal-data detection: on arbitrary bytes the
// skipping scan (which jumps over non-digits while every pattern is at its
// start) must find exactly what feeding every character to every pattern
// finds, for the social security number and the card patterns alike; the
// first-match scan and the engine's check must agree with both.
#include <cstddef>
#include <cstdint>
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

// Whether the kind's patterns are found in `text`, by every scan there is.
bool Compare(std::vector<pm::Pattern> (*make)(), std::string_view text) {
  const std::vector<pm::Location> plain = pm::PatternChecker(make()).FindAllLocationsByCharacter(text);
  const std::vector<pm::Location> fast = pm::PatternChecker(make()).FindAllLocations(text);
  Check(fast == plain);
  for (const pm::Location& l : plain) {
    Check(0 <= l.start && l.start < l.end && l.end <= static_cast<int64_t>(text.size()));
  }
  pm::PatternChecker reused(make());
  Check(reused.HasMatch(text) == !plain.empty());
  Check(reused.HasMatch(text) == !plain.empty());  // a second scan starts clean
  return !plain.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ssn = Compare(pm::NewSocialSecurityNumberPatterns, text);
  const bool card = Compare(pm::NewCreditCardPatterns, text);
  Check(CheckPIIWithPatternMatcher(text, {PII::kSSN}) == ssn);
  Check(CheckPIIWithPatternMatcher(text, {PII::kCreditCard}) == card);
  Check(CheckPIIWithPatternMatcher(text, {PII::kCreditCard, PII::kSSN}) == (ssn || card));
  return 0;
}
