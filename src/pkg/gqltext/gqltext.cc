/*
 * Encodes code points as UTF-8 and reduces the raw text of a block string to its value.
 * BlockStringValue works on views into the caller's text through splitting, measuring, cutting the
 * indentation and trimming, and copies bytes only at the final join.
 */
#include "pkg/gqltext/gqltext.h"

#include <algorithm>
#include <vector>

#include "libs/base/utf8.h"

namespace quorb::pkg::gqltext {

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  libs::base::internal::AppendUtf8(out, cp);
}

std::string BlockStringValue(std::string_view text, BlockRule rule) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (rule.carriage_return_breaks && text[i] == '\r')) {
      lines.push_back(text.substr(start, i - start));
      // Takes "\r\n" as one break; without the skip the pair would yield an extra empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
  auto indent_of = [](std::string_view line) {
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
  };
  size_t common = std::string_view::npos;
  for (size_t l = rule.first_line_counts ? 0 : 1; l < lines.size(); ++l) {
    const size_t indent = indent_of(lines[l]);
    // A line of blanks only has an indent equal to its size and is left out: "\n    a\n  \n    b"
    // gives 4, not 2.
    if (indent < lines[l].size()) common = std::min(common, indent);
  }
  if (common != std::string_view::npos) {
    // The min keeps remove_prefix within lines shorter than the common indentation.
    for (size_t l = 1; l < lines.size(); ++l) lines[l].remove_prefix(std::min(common, lines[l].size()));
  }
  auto blank = [&](std::string_view line) { return indent_of(line) == line.size(); };
  size_t first = 0;
  size_t last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  out.reserve(text.size());
  for (size_t l = first; l < last; ++l) {
    if (l > first) out += '\n';
    out += lines[l];
  }
  return out;
}

}  // namespace quorb::pkg::gqltext
