// Descriptions of type-system definitions.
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

Error Document::PrintDescription(const ast::Description& description, std::string_view indent, int64_t depth,
                                 Writer& out) const {
  // Writer errors are not reported: the printer writes to in-memory buffers.
  auto write_indent = [&] {
    for (int64_t i = 0; i < depth; ++i) (void)out.Write(indent);
  };
  write_indent();
  if (description.IsBlockString) {
    (void)out.Write("\"\"\"\n");
    write_indent();
  } else {
    (void)out.Write("\"");
  }
  // Leading white space of a continuation line is dropped while less than
  // `depth` units were dropped (a tab is one unit, a space half a unit;
  // counted here in half units).
  const std::string_view content = Input.ByteSlice(description.Content);
  bool line_start = false;
  int64_t skipped_halves = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    const char b = content[i];
    if (line_start && skipped_halves < 2 * depth) {
      if (b == '\t') {
        skipped_halves += 2;
        continue;
      }
      if (b == ' ') {
        skipped_halves += 1;
        continue;
      }
    }
    if (b != '\n' && line_start) {
      write_indent();
      skipped_halves = 0;
    }
    (void)out.Write(content.substr(i, 1));
    line_start = b == '\n';
  }
  if (description.IsBlockString) {
    (void)out.Write("\n");
    write_indent();
    (void)out.Write("\"\"\"");
  } else {
    (void)out.Write("\"");
  }
  return Error();
}

}  // namespace quorb::pkg::ast
