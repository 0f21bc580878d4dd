/*
 * Scans string content once from left to right, copying recognised escapes through unchanged and
 * flushing the text between them through the JSON writer, so that no escape is escaped twice.
 */
#include "pkg/ast/json_text.h"

#include "libs/base/json_text.h"
#include "pkg/gqltext/gqltext.h"

namespace quorb::pkg::ast {
namespace {

bool IsHex(char c) { return gqltext::HexValue(c) >= 0; }

// The length of the escape sequence that starts at content[i] (a
// backslash), or 0 when none starts there.
size_t EscapeLength(std::string_view content, size_t i) {
  if (i + 1 >= content.size()) return 0;
  switch (content[i + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      // The length test keeps all four digit reads in bounds: a content of exactly six characters
      // at i = 0 just passes.
      if (i + 6 <= content.size() && IsHex(content[i + 2]) && IsHex(content[i + 3]) && IsHex(content[i + 4]) &&
          IsHex(content[i + 5])) {
        return 6;
      }
      return 0;
    default:
      return 0;
  }
}

// Appends `run` escaped as the inside of a JSON string.
void AppendEscapedRun(std::string_view run, std::string& scratch, std::string& out) {
  if (run.empty()) return;
  scratch.clear();
  libs::base::AppendJsonString(scratch, run);
  // The writer puts quotes around its output, so two characters of `ab` come back as four and the
  // middle two are kept.
  out.append(scratch, 1, scratch.size() - 2);
}

}  // namespace

void AppendGraphQLStringAsJSON(std::string_view content, bool block_string, std::string& out) {
  if (block_string) {
    libs::base::AppendJsonString(out, content);
    return;
  }
  std::string scratch;
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < content.size();) {
    const size_t n = content[i] == '\\' ? EscapeLength(content, i) : 0;
    // A backslash that starts no shared escape stays in the run, where the JSON writer escapes it.
    if (n == 0) {
      ++i;
      continue;
    }
    AppendEscapedRun(content.substr(run_start, i - run_start), scratch, out);
    out.append(content.substr(i, n));
    i += n;
    run_start = i;
  }
  AppendEscapedRun(content.substr(run_start), scratch, out);
  out.push_back('"');
}

}  // namespace quorb::pkg::ast
