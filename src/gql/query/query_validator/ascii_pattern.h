// Naming-rule patterns of a plain form compiled to a table over ASCII bytes.
//
// Most naming rules are a run of characters and character classes between
// optional anchors, such as "^[a-z][a-zA-Z0-9]*$" or "^[^<>]*$". Such a
// pattern compiles, when the rules are read, to a deterministic automaton
// over the bytes 0 to 127 that answers what RE2's unanchored search answers
// for any value made of those bytes, with one table step per byte and
// without RE2's per-search setup.
//
// The form taken on: an optional "^" first; then atoms, each a character
// other than ()[]{}|*+?^$\ and the bytes from 0x80, ".", an escaped
// punctuation character ("\.", "\-"; not "\_"), one of \d \D \s \S \w \W,
// or a class "[...]" / "[^...]" of such characters, escapes and ranges "a-z"
// ("-" first or last stands for itself); each atom followed by at most one
// of *, +, ?, {n}, {n,}, {n,m} (counts without a leading zero: RE2 reads
// "{01}" as literal bytes); then an optional "$" last. At most
// kMaxPositions atoms once the repetitions are written out, at most
// kMaxStates states. Anything else (groups, alternation, flags, lazy
// repetition, Unicode classes, other escapes) is not compiled: RE2 matches
// such a pattern.
//
// Bytes are read as RE2 reads ASCII text in its default mode: "." is any
// byte but a newline, \s is [\t\n\f\r ], \w is [0-9A-Za-z_], and a negated
// class takes every byte below 0x80 that it does not name, newline included.
// A value holding a byte from 0x80 before the answer is known is not
// answered (RE2 decides, reading UTF-8); the ASCII bytes before it are
// characters of their own in UTF-8, so an answer known there is RE2's too.
//
// Thread safety: immutable once compiled; any number of threads may search.
#ifndef QUORB_GQL_QUERY_QUERY_VALIDATOR_ASCII_PATTERN_H_
#define QUORB_GQL_QUERY_QUERY_VALIDATOR_ASCII_PATTERN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorb::gql::query::query_validator {

class AsciiPattern {
 public:
  static constexpr size_t kMaxPositions = 127;
  static constexpr size_t kMaxStates = 250;

  enum class Answer : uint8_t { kNotFound = 0, kFound = 1, kNotAscii = 2 };

  // The automaton of `pattern`, or none when it is not of the form above.
  // The caller has checked that RE2 takes the pattern.
  static std::optional<AsciiPattern> Compile(std::string_view pattern);

  // Whether the pattern is found anywhere in `value` (an unanchored
  // search), or kNotAscii when a byte from 0x80 comes before the answer.
  Answer Search(std::string_view value) const {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto* end = p + value.size();
    const uint8_t* next = next_.data();
    uint32_t state = kStart;
    for (; p != end; ++p) {
      const unsigned char b = *p;
      if (b >= 0x80) return Answer::kNotAscii;
      state = next[state * 128 + b];
      // Found, or nothing left to find (anchored at the start): what
      // follows, whatever its bytes, cannot change that.
      if (state <= kFoundState) return state == kFoundState ? Answer::kFound : Answer::kNotFound;
    }
    return accepting_[state] ? Answer::kFound : Answer::kNotFound;
  }

  // Rows of the table (for tests: the size it takes).
  size_t States() const { return accepting_.size(); }

 private:
  // Row 0: nothing can be found any more; row 1: found whatever follows;
  // row 2: the start.
  static constexpr uint32_t kDead = 0;
  static constexpr uint32_t kFoundState = 1;
  static constexpr uint32_t kStart = 2;

  AsciiPattern() = default;

  std::vector<uint8_t> next_;       // next_[state * 128 + byte]
  std::vector<uint8_t> accepting_;  // found when the value ends in the state
};

}  // namespace quorb::gql::query::query_validator

#endif  // QUORB_GQL_QUERY_QUERY_VALIDATOR_ASCII_PATTERN_H_
