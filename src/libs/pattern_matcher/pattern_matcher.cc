#include "libs/pattern_matcher/pattern_matcher.h"

#include <algorithm>
#include <cstring>
#include <map>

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

// The first byte at or after p (or end) that lies in [lo, lo + span],
// compared as unsigned bytes.
inline const unsigned char* NextInRange(const unsigned char* p, const unsigned char* end, uint8_t lo,
                                        uint8_t span) {
#if defined(__SSE2__)
  const __m128i base = _mm_set1_epi8(static_cast<char>(lo));
  const __m128i width = _mm_set1_epi8(static_cast<char>(span));
  // 0xFF in the lanes whose byte minus lo (wrapping) is at most span.
  auto in_range = [&](const unsigned char* q) {
    __m128i t = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), base);
    return _mm_cmpeq_epi8(_mm_min_epu8(t, width), t);
  };
  while (end - p >= 32) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(in_range(p))) |
                          static_cast<unsigned>(_mm_movemask_epi8(in_range(p + 16))) << 16;
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  if (end - p >= 16) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(in_range(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && static_cast<uint8_t>(*p - lo) > span) ++p;
  return p;
}

// True when the rule, tested on its own (a group's sub-rule included),
// accepts no character from U+0080 on.
bool RejectsNonAscii(const PatternRule& rule) {
  if (rule.IsDigit) return true;
  if (rule.IsEqual && rule.IsEqual->Char < 128) return true;
  if (rule.OneOf) {
    return std::all_of(rule.OneOf->Chars.begin(), rule.OneOf->Chars.end(), [](char32_t c) { return c < 128; });
  }
  return false;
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

namespace {

// A deterministic automaton while compiling: next[s * classes + c] is the
// state after a byte of class c in the state s. State 0 is "found" (every
// class leads back to it), state 1 the start.
struct Table {
  std::size_t classes = 1;
  std::vector<uint32_t> next;
  std::size_t States() const { return next.size() / classes; }
};

// The automaton with the fewest states that finds what `t` finds: states
// are split by whether they are "found", then by the groups each class
// leads to, until nothing splits; the start stays state 1.
Table Minimize(const Table& t) {
  const std::size_t n = t.States();
  std::vector<uint32_t> block(n, 1);
  block[0] = 0;
  std::map<std::vector<uint32_t>, uint32_t> split;
  std::vector<uint32_t> signature(t.classes + 1);
  for (std::size_t count = 2;;) {
    split.clear();
    std::vector<uint32_t> next_block(n);
    for (std::size_t s = 0; s < n; ++s) {
      signature[0] = block[s];
      for (std::size_t c = 0; c < t.classes; ++c) signature[c + 1] = block[t.next[s * t.classes + c]];
      // Groups are numbered in the order of their first state: state 0
      // ("found") opens group 0 and the start group 1.
      next_block[s] = split.try_emplace(signature, static_cast<uint32_t>(split.size())).first->second;
    }
    block.swap(next_block);
    if (split.size() == count) break;
    count = split.size();
  }
  Table out{t.classes, std::vector<uint32_t>(split.size() * t.classes, 0)};
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t c = 0; c < t.classes; ++c) out.next[block[s] * t.classes + c] = block[t.next[s * t.classes + c]];
  }
  return out;
}

}  // namespace

// The matching state of one pattern, positions aside: enough to go on
// from where it was.
struct Automaton::PatternState {
  int64_t rule;
  int64_t repeat;
  int64_t group;
  std::vector<char32_t> runes;  // the current group's characters so far
};

std::optional<Automaton> Automaton::Compile(const std::vector<Pattern>& patterns) {
  std::vector<Pattern> work = patterns;
  for (Pattern& p : work) {
    p.Reset();
    for (const PatternRule& rule : p.rules_) {
      if (rule.rules.empty() ? !RejectsNonAscii(rule) : !std::all_of(rule.rules.begin(), rule.rules.end(),
                                                                      RejectsNonAscii)) {
        return std::nullopt;
      }
    }
  }

  // Byte classes: bytes that pass the same tests of every rule and equal
  // the same characters of the group checks step alike. No rule accepts a
  // character from U+0080 on, so those bytes pass nothing and form one
  // class, read as U+FFFD.
  std::vector<char32_t> group_chars;
  for (const Pattern& p : work) {
    for (const PatternRule& rule : p.rules_) {
      for (const GroupPatternRule& check : rule.group) {
        for (const auto& args : {check.IsEqual, check.IsNotEqual}) {
          if (args) group_chars.insert(group_chars.end(), args->Chars.begin(), args->Chars.end());
        }
      }
    }
  }
  Automaton a;
  std::map<std::string, uint8_t> class_of;
  std::vector<char32_t> sample;  // a character of each class
  for (int b = 0; b < 256; ++b) {
    const char32_t c = b < 128 ? static_cast<char32_t>(b) : char32_t{0xFFFD};
    std::string signature;
    for (const Pattern& p : work) {
      for (const Pattern::AsciiTest& t : p.tests_) {
        signature += b < 128 && ((t.bits[b >> 6] >> (b & 63)) & 1) ? '1' : '0';
      }
    }
    for (char32_t g : group_chars) signature += c == g ? '1' : '0';
    auto [it, added] = class_of.try_emplace(signature, static_cast<uint8_t>(sample.size()));
    if (added) sample.push_back(c);
    a.class_[static_cast<std::size_t>(b)] = it->second;
  }
  const std::size_t classes = sample.size();

  // Each pattern's own automaton: every matching state it reaches from its
  // start, one character of each class at a time. Two matching states are
  // one when they agree on the rule, the repetitions left (none left
  // however far below zero), the place in a group and, for each group
  // check, whether the characters so far begin its characters.
  auto save = [](const Pattern& p) {
    PatternState s{p.ruleIndex_, p.repeat_, p.groupRuleIndex_, {}};
    if (s.rule < static_cast<int64_t>(p.rules_.size())) {
      const std::vector<char32_t>& runes = p.rules_[static_cast<std::size_t>(s.rule)].groupRunes;
      s.runes.assign(runes.begin(), runes.begin() + std::min<int64_t>(s.group, static_cast<int64_t>(runes.size())));
    }
    return s;
  };
  auto restore = [](Pattern& p, const PatternState& s) {
    p.Reset();
    p.ruleIndex_ = s.rule;
    p.repeat_ = s.repeat;
    p.groupRuleIndex_ = s.group;
    if (!s.runes.empty()) {
      std::copy(s.runes.begin(), s.runes.end(), p.rules_[static_cast<std::size_t>(s.rule)].groupRunes.begin());
    }
  };
  auto key_of = [](const Pattern& p) {
    std::vector<int64_t> key = {p.ruleIndex_, std::max<int64_t>(p.repeat_, 0), p.groupRuleIndex_};
    if (p.ruleIndex_ >= static_cast<int64_t>(p.rules_.size())) return key;
    const PatternRule& rule = p.rules_[static_cast<std::size_t>(p.ruleIndex_)];
    const auto n = static_cast<std::size_t>(p.groupRuleIndex_);
    for (const GroupPatternRule& check : rule.group) {
      for (const auto& args : {check.IsEqual, check.IsNotEqual}) {
        if (args) {
          key.push_back(args->Chars.size() >= n &&
                        std::equal(rule.groupRunes.begin(), rule.groupRunes.begin() + n, args->Chars.begin()));
        }
      }
    }
    return key;
  };
  std::vector<Table> parts;
  for (Pattern& p : work) {
    std::vector<PatternState> states = {PatternState{}, save(p)};
    std::map<std::vector<int64_t>, uint32_t> ids = {{key_of(p), 1}};
    Table t{classes, std::vector<uint32_t>(2 * classes, 0)};
    for (std::size_t s = 1; s < states.size(); ++s) {
      for (std::size_t c = 0; c < classes; ++c) {
        restore(p, states[s]);
        if (p.Process(1, sample[c]).first) continue;  // "found"
        auto [it, added] = ids.try_emplace(key_of(p), static_cast<uint32_t>(states.size()));
        if (added) {
          if (states.size() >= kMaxStates) return std::nullopt;
          states.push_back(save(p));
          t.next.resize(states.size() * classes, 0);
        }
        t.next[s * classes + c] = it->second;
      }
    }
    parts.push_back(Minimize(t));
  }

  // One table for all: row 0 "found" (every class leads back to it), row 1
  // idle (a lane without a pattern stays there), then each pattern's rows.
  // Classes that lead everywhere alike are one.
  std::vector<std::size_t> first_row;
  std::size_t rows = 2;
  for (const Table& t : parts) {
    first_row.push_back(rows - 1);  // the pattern's state 1, its start; its "found" is row 0
    rows += t.States() - 1;
  }
  auto row_of = [&](std::size_t part, uint32_t state) -> std::size_t {
    return state == 0 ? 0 : first_row[part] + state - 1;
  };
  std::vector<std::vector<uint32_t>> columns(classes, std::vector<uint32_t>(rows, 0));
  for (std::size_t c = 0; c < classes; ++c) {
    columns[c][1] = 1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      for (std::size_t s = 1; s < parts[i].States(); ++s) {
        columns[c][row_of(i, static_cast<uint32_t>(s))] =
            static_cast<uint32_t>(row_of(i, parts[i].next[s * classes + c]));
      }
    }
  }
  std::map<std::vector<uint32_t>, uint8_t> column_class;
  std::vector<uint8_t> merged(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    merged[c] = column_class.try_emplace(columns[c], static_cast<uint8_t>(column_class.size())).first->second;
  }
  a.classes_ = static_cast<uint32_t>(column_class.size());
  for (uint8_t& c : a.class_) c = merged[c];
  a.next_.assign(rows * a.classes_, 0);
  for (std::size_t c = 0; c < classes; ++c) {
    for (std::size_t r = 0; r < rows; ++r) a.next_[r * a.classes_ + merged[c]] = columns[c][r] * a.classes_;
  }

  // Bytes from 0x80 stand for whole characters (or invalid bytes read as
  // U+FFFD, one each): a character of two to four bytes steps that many
  // times, which must end where one step does.
  const uint32_t high = a.class_[0x80];
  for (std::size_t r = a.classes_; r < a.next_.size(); r += a.classes_) {
    const uint32_t t = a.next_[r + high];
    if (t != 0 && a.next_[t + high] != t) return std::nullopt;
  }

  // Two bytes at a time: the row after a pair of classes, as the offset
  // of that row in this table (row * classes^2).
  const std::size_t k = a.classes_;
  if (rows * k * k > kMaxPairEntries) return std::nullopt;
  a.pairs_.resize(rows * k * k);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c1 = 0; c1 < k; ++c1) {
      for (std::size_t c2 = 0; c2 < k; ++c2) {
        const uint32_t after = a.next_[a.next_[r * k + c1] + c2];
        a.pairs_[(r * k + c1) * k + c2] = static_cast<uint32_t>(after * k);
      }
    }
  }
  for (std::size_t b = 0; b < 256; ++b) a.first_[b] = static_cast<uint16_t>(a.class_[b] * k);

  // Sets of up to kLanes patterns, read side by side in one pass each; the
  // bytes that take some pattern of a set off its start, all others are
  // skipped while every pattern is there.
  for (std::size_t i = 0; i < parts.size(); i += kLanes) {
    LaneSet set;
    set.lanes = static_cast<uint32_t>(std::min(kLanes, parts.size() - i));
    set.start.fill(static_cast<uint32_t>(k * k));  // idle
    int lo = 256;
    int hi = -1;
    for (std::size_t lane = 0; lane < set.lanes; ++lane) {
      const std::size_t row = row_of(i + lane, 1);
      set.start[lane] = static_cast<uint32_t>(row * k * k);
      for (std::size_t b = 0; b < 256; ++b) {
        if (a.next_[row * k + a.class_[b]] != row * k) {
          lo = std::min(lo, static_cast<int>(b));
          hi = std::max(hi, static_cast<int>(b));
        }
      }
    }
    if (hi < 0) continue;  // nothing can ever be found by these patterns
    set.lo = static_cast<uint8_t>(lo);
    set.span = static_cast<uint8_t>(hi - lo);
    a.sets_.push_back(set);
  }
  return a;
}

template <std::size_t kN>
bool Automaton::Scan(const LaneSet& set, std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const uint32_t* pairs = pairs_.data();
  const uint16_t* first = first_.data();
  const uint8_t* klass = class_.data();
  std::array<uint32_t, kN> s;
  auto step2 = [&](const unsigned char* q) {
    const uint32_t c = first[q[0]] + klass[q[1]];
    for (std::size_t i = 0; i < kN; ++i) s[i] = pairs[s[i] + c];
  };
  auto any_found = [&] {
    bool found = false;
    for (std::size_t i = 0; i < kN; ++i) found |= s[i] == 0;
    return found;
  };
  while (true) {
    // Every pattern is at its start: bytes outside [lo, lo + span] leave
    // it there.
    if (p == end) return false;
    if (static_cast<uint8_t>(*p - set.lo) > set.span) {
      p = NextInRange(p + 1, end, set.lo, set.span);
      if (p == end) return false;
    }
    for (std::size_t i = 0; i < kN; ++i) s[i] = set.start[i];
    // Blocks of bytes without a test between their steps: "found" leads
    // only back to itself, and steps from the start are steps like others.
    // A short first block for the short runs of ids and counts in text,
    // longer ones where the run goes on (numbers, dense digits).
    for (std::ptrdiff_t block = 8;; block = 16) {
      if (end - p < block) {
        for (; end - p >= 2; p += 2) step2(p);
        if (p != end) {
          for (std::size_t i = 0; i < kN; ++i) s[i] = next_[s[i] / classes_ + klass[*p]];
        }
        return any_found();
      }
      for (std::ptrdiff_t k = 0; k < block; k += 8) {
        step2(p + k);
        step2(p + k + 2);
        step2(p + k + 4);
        step2(p + k + 6);
      }
      p += block;
      if (any_found()) return true;
      bool at_start = true;
      for (std::size_t i = 0; i < kN; ++i) at_start &= s[i] == set.start[i];
      if (at_start) break;
    }
  }
}

bool Automaton::HasMatch(std::string_view text) const {
  for (const LaneSet& set : sets_) {
    bool found = false;
    switch (set.lanes) {
      case 1: found = Scan<1>(set, text); break;
      case 2: found = Scan<2>(set, text); break;
      case 3: found = Scan<3>(set, text); break;
      default: found = Scan<4>(set, text); break;
    }
    if (found) return true;
  }
  return false;
}

}  // namespace quorb::libs::pattern_matcher
