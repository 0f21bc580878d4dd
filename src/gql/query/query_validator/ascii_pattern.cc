#include "gql/query/query_validator/ascii_pattern.h"

#include <bitset>
#include <cstring>
#include <unordered_map>

namespace quorb::gql::query::query_validator {

namespace {

using ByteSet = std::bitset<128>;
// A set of positions of the pattern, and the one past the last.
__extension__ using Set = unsigned __int128;
struct SetHash {
  size_t operator()(Set set) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(set) * 0x9E3779B97F4A7C15u ^ static_cast<uint64_t>(set >> 64));
  }
};

// One atom of the pattern once repetitions are written out.
enum class Times : uint8_t { kOnce, kMaybe, kAny };  // a, a?, a*
struct Position {
  ByteSet bytes;
  Times times;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Punctuation that an escape turns into itself ("_" left to RE2).
bool IsEscapablePunct(char c) {
  return c > ' ' && c < 0x7f && !IsDigit(c) && !IsAlpha(c) && c != '_';
}

// The bytes of \d \s \w and their negations; false for other letters.
bool PerlClass(char c, ByteSet* out) {
  ByteSet set;
  switch (c | 0x20) {
    case 'd':
      for (char b = '0'; b <= '9'; ++b) set.set(static_cast<size_t>(b));
      break;
    case 's':
      for (char b : {'\t', '\n', '\f', '\r', ' '}) set.set(static_cast<size_t>(b));
      break;
    case 'w':
      for (size_t b = 0; b < 128; ++b) {
        const char ch = static_cast<char>(b);
        if (IsDigit(ch) || IsAlpha(ch) || ch == '_') set.set(b);
      }
      break;
    default:
      return false;
  }
  *out = (c >= 'A' && c <= 'Z') ? ~set : set;
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view pattern) : s_(pattern) {}

  // The positions of the whole pattern and its anchors; false when the
  // pattern is not of the plain form.
  bool Parse(std::vector<Position>* out, bool* at_start, bool* at_end) {
    *at_start = *at_end = false;
    if (Peek('^')) {
      *at_start = true;
      ++i_;
    }
    while (i_ < s_.size()) {
      if (s_[i_] == '$') {
        if (i_ + 1 != s_.size()) return false;
        *at_end = true;
        ++i_;
        break;
      }
      ByteSet atom;
      if (!Atom(&atom)) return false;
      size_t min = 1;
      size_t max = 1;  // kUnbounded: no upper bound
      if (!Repeat(&min, &max)) return false;
      for (size_t k = 0; k < min; ++k) out->push_back({atom, Times::kOnce});
      if (max == kUnbounded) {
        out->push_back({atom, Times::kAny});
      } else {
        for (size_t k = min; k < max; ++k) out->push_back({atom, Times::kMaybe});
      }
      if (out->size() > AsciiPattern::kMaxPositions) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kUnbounded = SIZE_MAX;

  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  bool Atom(ByteSet* out) {
    const char c = s_[i_];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    switch (c) {
      case '.':
        ++i_;
        out->set();
        out->reset('\n');
        return true;
      case '[':
        ++i_;
        return Class(out);
      case '\\':
        return Escape(out);
      case '(':
      case ')':
      case '{':
      case '}':
      case ']':
      case '|':
      case '*':
      case '+':
      case '?':
      case '^':
      case '$':
        return false;
      default:
        ++i_;
        out->set(static_cast<size_t>(c));
        return true;
    }
  }

  // An escape at `i_`: a Perl class or escaped punctuation (one byte).
  bool Escape(ByteSet* out) {
    if (i_ + 1 >= s_.size()) return false;
    const char c = s_[i_ + 1];
    i_ += 2;
    if (PerlClass(c, out)) return true;
    if (!IsEscapablePunct(c)) return false;
    out->set(static_cast<size_t>(c));
    return true;
  }

  // One character of a class (plain or escaped punctuation) as a byte, for
  // the ends of a range; false for anything else.
  bool ClassChar(char* out) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (static_cast<unsigned char>(c) >= 0x80 || c == '[' || c == ']' || c == '-') return false;
    if (c != '\\') {
      *out = c;
      ++i_;
      return true;
    }
    if (i_ + 1 >= s_.size() || !IsEscapablePunct(s_[i_ + 1])) return false;
    *out = s_[i_ + 1];
    i_ += 2;
    return true;
  }

  // The class after its "[" up to and with its "]".
  bool Class(ByteSet* out) {
    bool negated = false;
    if (Peek('^')) {
      negated = true;
      ++i_;
    }
    ByteSet set;
    for (bool first = true;; first = false) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == ']') {
        if (first) return false;  // "[]...]" and "[^]...]": left to RE2
        ++i_;
        break;
      }
      if (c == '-') {
        // Itself only first or last.
        if (!first && !(i_ + 1 < s_.size() && s_[i_ + 1] == ']')) return false;
        set.set('-');
        ++i_;
        continue;
      }
      if (c == '\\' && i_ + 1 < s_.size() && IsAlpha(s_[i_ + 1])) {
        ByteSet perl;
        if (!PerlClass(s_[i_ + 1], &perl)) return false;
        i_ += 2;
        set |= perl;
        continue;
      }
      char lo;
      if (!ClassChar(&lo)) return false;
      if (Peek('-') && i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
        ++i_;
        char hi;
        if (!ClassChar(&hi) || hi < lo) return false;
        for (int b = lo; b <= hi; ++b) set.set(static_cast<size_t>(b));
      } else {
        set.set(static_cast<size_t>(lo));
      }
    }
    *out = negated ? ~set : set;
    return true;
  }

  // A repetition after an atom, if any: its least and most counts.
  bool Repeat(size_t* min, size_t* max) {
    if (i_ >= s_.size()) return true;
    switch (s_[i_]) {
      case '*':
        *min = 0;
        *max = kUnbounded;
        ++i_;
        break;
      case '+':
        *min = 1;
        *max = kUnbounded;
        ++i_;
        break;
      case '?':
        *min = 0;
        *max = 1;
        ++i_;
        break;
      case '{': {
        ++i_;
        if (!Number(min)) return false;
        if (Peek('}')) {
          *max = *min;
        } else {
          if (!Peek(',')) return false;
          ++i_;
          if (Peek('}')) {
            *max = kUnbounded;
          } else if (!Number(max) || *max < *min) {
            return false;
          }
        }
        if (!Peek('}')) return false;
        ++i_;
        break;
      }
      default:
        return true;
    }
    // A second repetition or a lazy one: left to RE2.
    return !(i_ < s_.size() && (s_[i_] == '*' || s_[i_] == '+' || s_[i_] == '?' || s_[i_] == '{'));
  }

  // A count of a repetition. RE2 takes no count with a leading zero
  // ("{01}", "{1,02}"): there the brace is a literal byte, so the pattern
  // is left to RE2.
  bool Number(size_t* out) {
    size_t n = 0;
    const size_t begin = i_;
    while (i_ < s_.size() && IsDigit(s_[i_]) && i_ - begin < 4) n = n * 10 + static_cast<size_t>(s_[i_++] - '0');
    if (i_ == begin || (i_ < s_.size() && IsDigit(s_[i_]))) return false;
    if (i_ - begin > 1 && s_[begin] == '0') return false;
    *out = n;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<AsciiPattern> AsciiPattern::Compile(std::string_view pattern) {
  std::vector<Position> positions;
  bool at_start = false;
  bool at_end = false;
  if (!Parser(pattern).Parse(&positions, &at_start, &at_end)) return std::nullopt;
  const size_t n = positions.size();  // bit n: everything matched
  const Set done = Set{1} << n;

  // The positions reachable from `k` by passing over optional atoms.
  std::vector<Set> closure(n + 1);
  for (size_t k = n + 1; k-- > 0;) {
    closure[k] = Set{1} << k;
    if (k < n && positions[k].times != Times::kOnce) closure[k] |= closure[k + 1];
  }
  const Set begin = closure[0];
  const auto step = [&](Set set, size_t byte) {
    Set after = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!((set >> k) & 1) || !positions[k].bytes.test(byte)) continue;
      after |= positions[k].times == Times::kAny ? closure[k] : closure[k + 1];
    }
    // Unanchored: a match may begin before any byte.
    if (!at_start) after |= begin;
    return after;
  };

  // Subset construction. Without "$", a set holding `done` is found for
  // good; with "^", the empty set finds nothing any more.
  AsciiPattern out;
  std::vector<Set> sets;
  std::unordered_map<Set, uint32_t, SetHash> ids;
  const auto id_of = [&](Set set) -> std::optional<uint32_t> {
    if (!at_end && (set & done) != 0) return kFoundState;
    if (set == 0) return kDead;
    auto [it, added] = ids.try_emplace(set, static_cast<uint32_t>(sets.size() + kStart));
    if (added) {
      if (sets.size() + kStart >= kMaxStates) return std::nullopt;
      sets.push_back(set);
    }
    return it->second;
  };
  const std::optional<uint32_t> start = id_of(begin);
  if (!start) return std::nullopt;
  out.next_.assign(128 * kStart, 0);
  for (size_t b = 0; b < 128; ++b) {
    out.next_[kDead * 128 + b] = kDead;
    out.next_[kFoundState * 128 + b] = kFoundState;
  }
  out.accepting_ = {0, 1};
  if (*start != kStart) {
    // Found before any byte (an empty pattern, or one of optional atoms
    // only, unanchored at the end): every value.
    out.next_.resize(128 * (kStart + 1), kFoundState);
    out.accepting_.push_back(1);
    return out;
  }
  for (size_t s = 0; s < sets.size(); ++s) {
    const Set set = sets[s];
    out.next_.resize(128 * (kStart + s + 1), 0);
    out.accepting_.push_back((set & done) != 0 ? 1 : 0);
    for (size_t b = 0; b < 128; ++b) {
      const std::optional<uint32_t> to = id_of(step(set, b));
      if (!to) return std::nullopt;
      out.next_[(kStart + s) * 128 + b] = static_cast<uint8_t>(*to);
    }
  }
  return out;
}

}  // namespace quorb::gql::query::query_validator
