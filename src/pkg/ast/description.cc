// Descriptions of type-system definitions.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/ast/document.h"

namespace quorb::pkg::ast {

ast::Description Document::ImportDescription(std::string_view text) {
  ast::Description d;
  if (text.empty()) return d;
  d.IsDefined = true;
  d.IsBlockString = text.find('\n') != std::string_view::npos;
  d.Content = Input.AppendInputBytes(text);
  return d;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t LeadingBlanks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && IsBlank(line[n])) ++n;
  return n;
}

}  // namespace

Error Document::PrintDescription(const ast::Description& description, std::string_view indent, int64_t depth,
                                 Writer& out) const {
  // Writer errors are not reported: the printer writes to in-memory buffers.
  auto write_indent = [&] {
    for (int64_t i = 0; i < depth; ++i) (void)out.Write(indent);
  };
  write_indent();
  const std::string_view content = Input.ByteSlice(description.Content);
  if (!description.IsBlockString) {
    // Written as it stands: an escaped line break inside keeps the blanks
    // after it, which are part of the value.
    (void)out.Write("\"");
    (void)out.Write(content);
    (void)out.Write("\"");
    return Error();
  }
  if (content.empty()) {
    (void)out.Write("\"\"\"\"\"\"");
    return Error();
  }

  // The value of a block string is its lines without their common
  // indentation, which the first line (the one that holds the opening
  // quotes) does not share. The content is trimmed; the blanks and line
  // breaks between the opening quotes and the content (the lead) still
  // stand in the input and tell whether the first content line is that
  // first line and what indentation it had.
  const BlockStringFrame frame = Input.BlockStringFrameOf(description.Content);
  const std::string_view lead = frame.lead;
  // The blanks after the last line's text, before any line break, are part
  // of that line's value.
  const std::string_view trail_blanks = frame.trail.substr(0, frame.trail.find_first_of("\n\r"));
  const size_t last_break = lead.find_last_of("\n\r");
  const bool first_is_opening_line = last_break == std::string_view::npos;
  const size_t first_prefix = first_is_opening_line ? lead.size() : lead.size() - last_break - 1;

  // Lines, split at \r\n, \n and \r.
  std::vector<std::string_view> lines;
  for (size_t i = 0, line_start = 0;; ++i) {
    if (i == content.size() || content[i] == '\n' || content[i] == '\r') {
      lines.push_back(content.substr(line_start, i - line_start));
      if (i == content.size()) break;
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
      line_start = i + 1;
    }
  }
  // The common indentation of the lines after the opening line that hold
  // more than blanks; the first content line's counts its prefix too.
  size_t common = SIZE_MAX;
  for (size_t l = first_is_opening_line ? 1 : 0; l < lines.size(); ++l) {
    const size_t blanks = LeadingBlanks(lines[l]) + (l == 0 ? first_prefix : 0);
    if (blanks < lines[l].size() + (l == 0 ? first_prefix : 0)) common = std::min(common, blanks);
  }
  if (common == SIZE_MAX) common = 0;

  // The value's lines are written at the printer's indentation, which
  // reading takes off again as their common indentation. A first line that
  // begins with blanks keeps them only where it stands after the opening
  // quotes.
  const bool opening_line = first_is_opening_line && !lead.empty();
  (void)out.Write(opening_line ? "\"\"\"" : "\"\"\"\n");
  for (size_t l = 0; l < lines.size(); ++l) {
    std::string_view line = lines[l];
    if (l > 0) (void)out.Write("\n");
    if (l == 0 && first_is_opening_line) {
      (void)out.Write(lead);  // empty unless it stays on the opening line
      if (!opening_line) write_indent();
      (void)out.Write(line);
      if (l + 1 == lines.size()) (void)out.Write(trail_blanks);
      continue;
    }
    // The blanks of the first content line stand in the lead.
    const std::string_view blanks = l == 0 ? lead.substr(last_break + 1) : line.substr(0, LeadingBlanks(line));
    if (l > 0) line.remove_prefix(blanks.size());
    if (line.empty() && blanks.size() <= common) continue;
    write_indent();
    if (blanks.size() > common) (void)out.Write(blanks.substr(common));
    (void)out.Write(line);
    if (l + 1 == lines.size()) (void)out.Write(trail_blanks);
  }
  (void)out.Write("\n");
  write_indent();
  (void)out.Write("\"\"\"");
  return Error();
}

}  // namespace quorb::pkg::ast
