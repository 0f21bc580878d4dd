#include "testutil/log_text.h"

#include <cstddef>

namespace quorb::testutil {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsDigitOrColon(char c) { return IsDigit(c) || c == ':'; }

// Whether `n` digits start at `at`.
bool DigitsAt(std::string_view text, size_t at, size_t n) {
  if (text.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(text[at + i])) return false;
  }
  return true;
}

// The end of the run of digits and colons starting at `at` (at itself when
// there is none).
size_t DigitsAndColons(std::string_view text, size_t at) {
  while (at < text.size() && IsDigitOrColon(text[at])) ++at;
  return at;
}

// The length of the time stamp starting at `at`, 0 when none starts there.
size_t TimestampAt(std::string_view text, size_t at) {
  // The date: 4, 2 and 2 digits joined by '-'.
  size_t i = at;
  for (size_t n : {4, 2, 2}) {
    if (i != at) {
      if (i >= text.size() || text[i] != '-') return 0;
      ++i;
    }
    if (!DigitsAt(text, i, n)) return 0;
    i += n;
  }
  if (i >= text.size() || text[i] != 'T') return 0;
  ++i;
  // The clock, then "Z" or the offset.
  const size_t clock_end = DigitsAndColons(text, i);
  if (clock_end == i || clock_end >= text.size()) return 0;
  i = clock_end;
  if (text[i] == 'Z') return i + 1 - at;
  if (text[i] != '+' && text[i] != '-') return 0;
  ++i;
  const size_t offset_end = DigitsAndColons(text, i);
  if (offset_end == i) return 0;
  return offset_end - at;
}

}  // namespace

std::string ReplaceTimeMembers(std::string_view line, std::string_view replacement) {
  static constexpr std::string_view kKey = "\"time\":\"";
  std::string out;
  out.reserve(line.size());
  size_t from = 0;
  while (true) {
    const size_t key = line.find(kKey, from);
    if (key == std::string_view::npos) break;
    const size_t close = line.find('"', key + kKey.size());
    if (close == std::string_view::npos) break;
    out.append(line.substr(from, key - from));
    out.append(replacement);
    from = close + 1;
  }
  out.append(line.substr(from));
  return out;
}

std::string EraseTimestamps(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = TimestampAt(text, i);
    if (n == 0) {
      out.push_back(text[i++]);
    } else {
      i += n;
    }
  }
  return out;
}

}  // namespace quorb::testutil
