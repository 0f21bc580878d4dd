#include "libs/pattern_matcher/pattern_matcher.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorb::libs::pattern_matcher {
namespace {

bool Passes(const PatternRule& rule, char32_t c) {
  if (rule.IsEqual && c != rule.IsEqual->Char) return false;
  if (rule.IsNotEqual && c == rule.IsNotEqual->Char) return false;
  if (rule.IsDigit && (c < U'0' || c > U'9')) return false;
  if (rule.OneOf && std::find(rule.OneOf->Chars.begin(), rule.OneOf->Chars.end(), c) == rule.OneOf->Chars.end()) {
    return false;
  }
  return true;
}

bool IsAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// True when the rule accepts no character but ASCII digits.
bool OnlyDigits(const PatternRule& rule) {
  if (!rule.rules.empty()) return OnlyDigits(rule.rules.front());
  if (rule.IsOptional) return false;
  if (rule.IsDigit) return true;
  if (rule.IsEqual) return IsAsciiDigit(rule.IsEqual->Char);
  if (rule.OneOf) return std::all_of(rule.OneOf->Chars.begin(), rule.OneOf->Chars.end(), IsAsciiDigit);
  return false;
}

PatternRule Digits(int64_t repeat) { return PatternRule{.IsDigit = true, .Repeat = repeat}; }
PatternRule Exactly(char32_t c) { return PatternRule{.IsEqual = Arguments{.Char = c}}; }
PatternRule OptionalDash() { return PatternRule{.IsEqual = Arguments{.Char = U'-'}, .IsOptional = true}; }

// A group of `n` digits, refused when it equals one of `refused`.
PatternRule DigitGroup(std::size_t n, std::vector<std::u32string> refused,
                       std::optional<char32_t> first_not = std::nullopt) {
  PatternRule group;
  for (std::size_t i = 0; i < n; ++i) {
    PatternRule digit = Digits(0);
    if (i == 0 && first_not) digit.IsNotEqual = Arguments{.Char = *first_not};
    group.rules.push_back(std::move(digit));
  }
  for (const std::u32string& r : refused) {
    group.group.push_back(GroupPatternRule{.IsNotEqual = GroupArguments{.Chars = {r.begin(), r.end()}}});
  }
  group.groupRunes.assign(n, 0);
  return group;
}

// Decodes one UTF-8 character at p (p < end); an invalid or cut sequence
// reads as U+FFFD of one byte.
inline char32_t Decode(const unsigned char* p, const unsigned char* end, std::size_t* width) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *width = 1;
    return b0;
  }
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *width = 2;
    return static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F));
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      *width = 3;
      return c;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                       (p[3] & 0x3F));
    if (c >= 0x10000 && c <= 0x10FFFF) {
      *width = 4;
      return c;
    }
  }
  *width = 1;
  return 0xFFFD;
}

// The first ASCII digit at or after p, or end.
inline const unsigned char* NextDigit(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8('0' - 1);
  const __m128i above = _mm_set1_epi8('9' + 1);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 are negative as signed bytes and never match.
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
    int mask = _mm_movemask_epi8(digit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && (*p < '0' || *p > '9')) ++p;
  return p;
}

}  // namespace

Pattern::Pattern(std::string name, std::vector<PatternRule> rules) : name_(std::move(name)), rules_(std::move(rules)) {
  auto compile = [](const PatternRule& rule) {
    AsciiTest t{{0, 0}};
    for (char32_t c = 0; c < 128; ++c) {
      if (Passes(rule, c)) t.bits[c >> 6] |= uint64_t{1} << (c & 63);
    }
    return t;
  };
  for (const PatternRule& rule : rules_) {
    test_base_.push_back(tests_.size());
    if (rule.rules.empty()) {
      tests_.push_back(compile(rule));
    } else {
      for (const PatternRule& sub : rule.rules) tests_.push_back(compile(sub));
    }
  }
}

inline bool Pattern::AsciiTest::Passes(const PatternRule& rule, char32_t c) const {
  if (c < 128) return (bits[c >> 6] >> (c & 63)) & 1;
  return pattern_matcher::Passes(rule, c);
}

void Pattern::Reset() {
  prevCorrect_ = false;
  startPosition_ = 0;
  ruleIndex_ = 0;
  repeat_ = 0;
  groupRuleIndex_ = 0;
  groupStartPosition_ = 0;
}

std::pair<bool, int64_t> Pattern::Process(int64_t position, char32_t c) {
  const int64_t rule_count = static_cast<int64_t>(rules_.size());
  while (ruleIndex_ < rule_count) {
    PatternRule& rule = rules_[static_cast<std::size_t>(ruleIndex_)];
    if (!rule.rules.empty()) {
      const std::size_t sub_index = static_cast<std::size_t>(groupRuleIndex_);
      if (!TestOf(static_cast<std::size_t>(ruleIndex_), sub_index).Passes(rule.rules[sub_index], c)) {
        Reset();
        return {false, 0};
      }
      if (groupStartPosition_ == 0 && position != 0) groupStartPosition_ = position;
      rule.groupRunes[static_cast<std::size_t>(groupRuleIndex_)] = c;
      ++groupRuleIndex_;
      if (groupRuleIndex_ == static_cast<int64_t>(rule.rules.size())) {
        if (!FollowGroupRules(rule.group, rule.groupRunes)) {
          Reset();
          return {false, 0};
        }
        groupRuleIndex_ = 0;
        ++ruleIndex_;
      }
      break;
    }
    if (rule.Repeat > 0 && repeat_ < 1) repeat_ = rule.Repeat;
    const int64_t left = repeat_;
    --repeat_;
    if (!TestOf(static_cast<std::size_t>(ruleIndex_), 0).Passes(rule, c)) {
      if (!rule.IsOptional) {
        Reset();
        return {false, 0};
      }
      ++ruleIndex_;
      continue;  // the same character against the next rule
    }
    if (left < 2) ++ruleIndex_;
    break;
  }
  if (startPosition_ == 0 && !prevCorrect_) {
    prevCorrect_ = true;
    startPosition_ = position;
  }
  if (ruleIndex_ >= rule_count) {
    const int64_t start = startPosition_;
    Reset();
    return {true, start};
  }
  return {false, 0};
}

bool FollowGroupRules(const std::vector<GroupPatternRule>& group, const std::vector<char32_t>& runes) {
  for (const GroupPatternRule& check : group) {
    if (check.IsEqual && check.IsEqual->Chars != runes) return false;
    if (check.IsNotEqual && check.IsNotEqual->Chars == runes) return false;
  }
  return true;
}

std::vector<PatternRule> NewSocialSecurityNumberPattern() {
  std::vector<PatternRule> rules;
  rules.push_back(DigitGroup(3, {U"000", U"666"}, U'9'));
  rules.push_back(Exactly(U'-'));
  rules.push_back(DigitGroup(2, {U"00"}));
  rules.push_back(Exactly(U'-'));
  rules.push_back(DigitGroup(4, {U"0000"}));
  return rules;
}

std::vector<Pattern> NewSocialSecurityNumberPatterns() {
  std::vector<Pattern> out;
  out.emplace_back("ssn", NewSocialSecurityNumberPattern());
  return out;
}

std::vector<Pattern> NewCreditCardPatterns() {
  std::vector<Pattern> out;
  out.emplace_back("credit_card_pattern_1",
                   std::vector<PatternRule>{PatternRule{.OneOf = Arguments{.Chars = {U'4', U'5'}}}, Digits(3),
                                            OptionalDash(), Digits(4), OptionalDash(), Digits(4), OptionalDash(),
                                            Digits(4)});
  out.emplace_back("credit_card_pattern_2",
                   std::vector<PatternRule>{Exactly(U'6'), Exactly(U'0'), Exactly(U'1'), Exactly(U'1'),
                                            OptionalDash(), Digits(4), OptionalDash(), Digits(4), OptionalDash(),
                                            Digits(4)});
  out.emplace_back("credit_card_pattern_3", std::vector<PatternRule>{Exactly(U'3'), Digits(3), OptionalDash(),
                                                                     Digits(6), OptionalDash(), Digits(5)});
  return out;
}

PatternChecker::PatternChecker(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {
  digits_start_ = std::all_of(patterns_.begin(), patterns_.end(), [](const Pattern& p) {
    return !p.Rules().empty() && OnlyDigits(p.Rules().front());
  });
}

template <bool kStopAtFirst, bool kSkip>
bool PatternChecker::Scan(std::string_view text, std::vector<Location>* out) {
  for (Pattern& p : patterns_) p.Reset();
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const unsigned char* p = begin;
  bool found = false;
  while (p < end) {
    if (kSkip) {
      // Every pattern is at its start here (checked below before coming
      // back), and none can start on a non-digit: jump to the next digit.
      p = NextDigit(p, end);
      if (p == end) break;
    }
    // Feed characters until every pattern is back at its start.
    do {
      std::size_t width;
      const char32_t c = Decode(p, end, &width);
      const int64_t position = p - begin;
      for (Pattern& pattern : patterns_) {
        auto [matched, start] = pattern.Process(position, c);
        if (matched) {
          found = true;
          if (kStopAtFirst) return true;
          out->push_back(Location{start, position + 1});
        }
      }
      p += width;
    } while (p < end && (!kSkip || !std::all_of(patterns_.begin(), patterns_.end(),
                                                 [](const Pattern& q) { return q.AtStart(); })));
  }
  return found;
}

std::vector<Location> PatternChecker::FindAllLocations(std::string_view text) {
  std::vector<Location> out;
  if (digits_start_) {
    Scan<false, true>(text, &out);
  } else {
    Scan<false, false>(text, &out);
  }
  return out;
}

bool PatternChecker::HasMatch(std::string_view text) {
  return digits_start_ ? Scan<true, true>(text, nullptr) : Scan<true, false>(text, nullptr);
}

std::vector<Location> PatternChecker::FindAllLocationsByCharacter(std::string_view text) {
  std::vector<Location> out;
  Scan<false, false>(text, &out);
  return out;
}

}  // namespace quorb::libs::pattern_matcher
