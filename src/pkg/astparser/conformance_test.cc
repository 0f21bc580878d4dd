// The parser against the reference GraphQL implementation (npm `graphql`,
// run by Node.js) on the corpus under testdata/corpus: both must accept or
// both reject each document, except where this parser deliberately differs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/astparser/parser.h"

namespace quorb::pkg::astparser {
namespace {

namespace fs = std::filesystem;

// Documents on which the two parsers disagree by design: whether this parser
// accepts the document, and why it differs.
struct Difference {
  // The verdict expected of this parser; the reference must then give the opposite one.
  bool accepted;
  // Shown in the failure message when the two parsers no longer differ on the document.
  const char* reason;
};

// Keyed by the bare file name in the corpus. The map is built on first use and deliberately not
// destroyed, which avoids any question of destruction order at exit.
const std::map<std::string, Difference>& Differences() {
  static const auto* const differences = new std::map<std::string, Difference>{
      {"diff_name_with_dash.graphql", {true, "names may contain '-'"}},
      {"diff_leading_zero.graphql", {true, "integers keep leading zeros"}},
      {"diff_float_without_fraction_digits.graphql", {true, "'1.' lexes as one float"}},
      {"diff_byte_order_mark.graphql", {false, "a byte-order mark is not a blank: its bytes lex as names"}},
      {"diff_empty_document.graphql", {true, "a document without definitions is empty, not an error"}},
      {"diff_comment_only.graphql", {true, "a document without definitions is empty, not an error"}},
      {"diff_empty_arguments.graphql", {true, "empty argument lists are accepted"}},
      {"diff_empty_variable_definitions.graphql", {true, "empty variable definition lists are accepted"}},
      {"diff_fragment_named_on.graphql", {true, "a fragment definition's name may be any word"}},
      {"diff_variable_in_default_value.graphql", {true, "default values may be any value, variables included"}},
      {"diff_spaced_variable.graphql", {false, "a variable's name must follow its '$' directly"}},
      {"diff_unterminated_string_at_line_end.graphql", {true, "an unterminated string ends at the line end"}},
      {"diff_unknown_escape.graphql", {true, "escapes stay raw and are not checked"}},
      {"diff_implements_without_ampersand.graphql", {true, "implemented interfaces need no '&' between them"}},
      {"diff_empty_fields_definition.graphql", {true, "'{}' gives no field definitions"}},
      {"diff_empty_enum_values.graphql", {true, "'{}' gives no enum values"}},
      {"diff_empty_input_fields.graphql", {true, "'{}' gives no input fields"}},
      {"diff_empty_schema.graphql", {true, "'{}' gives no root operation types"}},
      {"diff_enum_value_true.graphql", {true, "enum values may be any word"}},
      {"diff_description_on_extension.graphql", {true, "a description before 'extend' is dropped"}},
      {"diff_description_on_operation.graphql", {false, "descriptions stand only before type-system definitions"}},
      {"diff_description_on_fragment.graphql", {false, "descriptions stand only before type-system definitions"}},
      {"diff_extend_schema_directives_only.graphql", {false, "a schema extension needs its braces"}},
      {"diff_deep_nesting.graphql", {false, "nesting is bounded"}},
  };
  return *differences;
}

// Binary mode keeps the bytes as they are, which matters for documents about byte-order marks and
// line ends. A file that can't be opened reads as an empty text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the reference parser over the files in one Node.js process; per
// file name its output columns after the name ("ok", or "error", the message
// and the line:column of the error), or an empty map when it failed.
std::map<std::string, std::vector<std::string>> ReferenceOutput(const fs::path& script,
                                                                const std::vector<fs::path>& files,
                                                                std::string& failure) {
  // The quotes keep the shell from splitting a path at blanks; the paths themselves must hold no
  // single quote.
  std::string command = "node '" + script.string() + "'";
  for (const auto& f : files) command += " '" + f.string() + "'";
  // Sends Node's error output into the same pipe, so that a failure message can include what it
  // printed.
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    failure = "cannot start node";
    return {};
  }
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // Closed only after reading to the end of the output, as the exit status decides whether that
  // output is a result or an error text.
  const int status = pclose(pipe);
  if (status != 0) {
    failure = "node failed (is Node.js on PATH and tests/node_modules installed?): " + output;
    return {};
  }
  std::map<std::string, std::vector<std::string>> columns;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // Lines without a tab are no result lines, for instance a warning that Node printed, and are
    // skipped.
    if (tab == std::string::npos) continue;
    std::vector<std::string>& out = columns[line.substr(0, tab)];
    // Splits the rest at tabs. A line of case0.graphql, error, a message and 1:11 gives three
    // columns. The last column has no tab after it and ends the loop, so at least one column is
    // stored for each name, possibly an empty one.
    for (size_t from = tab + 1;;) {
      const size_t next = line.find('\t', from);
      out.push_back(line.substr(from, next == std::string::npos ? std::string::npos : next - from));
      if (next == std::string::npos) break;
      from = next + 1;
    }
  }
  return columns;
}

// The verdict per file name: "ok" or "error".
std::map<std::string, std::string> ReferenceVerdicts(const fs::path& script, const std::vector<fs::path>& files,
                                                     std::string& failure) {
  std::map<std::string, std::string> verdicts;
  // Column 0 exists for each name, as the split above stores at least one. After a failure the map
  // is empty and so is the result, and the caller has to look at failure.
  for (const auto& [name, columns] : ReferenceOutput(script, files, failure)) verdicts[name] = columns.at(0);
  return verdicts;
}

TEST(ConformanceTest, AgreesWithReferenceImplementationOnCorpus) {
  const fs::path root = QUORB_SOURCE_DIR;
  const fs::path script = root / "tests/conformance/graphql_parse.js";
  // Checked first and with ASSERT, so that a missing install gives this hint and not a Node error.
  ASSERT_TRUE(fs::exists(root / "tests/node_modules/graphql/package.json"))
      << "the npm peer is missing: run `make test` (npm ci in tests/)";

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root / "src/pkg/astparser/testdata/corpus")) {
    if (entry.path().extension() == ".graphql") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the command line and the order of failures the
  // same between runs.
  std::sort(files.begin(), files.end());
  // Guards against a corpus that has mostly gone missing, on which the comparison would pass with
  // little tested.
  ASSERT_GE(files.size(), 90u);

  std::string failure;
  const auto reference = ReferenceVerdicts(script, files, failure);
  ASSERT_TRUE(failure.empty()) << failure;
  // One verdict per file, so a document the script left out fails here before the lookups by name
  // below.
  ASSERT_EQ(reference.size(), files.size());

  size_t differences_seen = 0;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    auto [doc, report] = ParseGraphqlDocumentBytes(ReadFile(file));
    const bool ours = !report.HasErrors();
    const bool theirs = reference.at(name) == "ok";
    const auto diff = Differences().find(name);
    // Listed documents are checked in both directions: this parser must give the listed verdict,
    // and the reference must disagree. An entry that has become outdated therefore fails. The rule
    // on file names below does not apply to them.
    if (diff != Differences().end()) {
      ++differences_seen;
      EXPECT_EQ(ours, diff->second.accepted) << name << ": " << report.Error();
      EXPECT_NE(ours, theirs) << name << " no longer differs (" << diff->second.reason << ")";
      continue;
    }
    EXPECT_EQ(ours, theirs) << name << ": ours " << (ours ? "accepts" : "rejects: " + report.Error());
    // The file names say what both should do.
    EXPECT_EQ(ours, name.rfind("bad_", 0) != 0) << name;
  }
  // File names are unique within the directory, so equal counts mean that no entry of the table
  // lacks its document.
  EXPECT_EQ(differences_seen, Differences().size());
}

// Texts that this parser refuses as the reference does, at the same line
// and column: empty selection sets, strings that the input's end cut and
// what follows comments that hold NUL bytes.
TEST(ConformanceTest, RefusesWhereTheReferenceRefuses) {
  const fs::path root = QUORB_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root / "tests/node_modules/graphql/package.json"))
      << "the npm peer is missing: run `make test` (npm ci in tests/)";
  // The last two texts are given with their length, 14 and 6 bytes, as a string made from the
  // literal alone would end at the first NUL.
  const std::vector<std::string> texts = {
      "query Q { }",
      "{}",
      "{ a {\n} }",
      "{ ... on T { } }",
      "fragment F on T @d {}",
      "type T { f: Int } { }",
      "{ f(a: \"abc",
      "{ f(a: \"\"\"abc\"\"  \n",
      "\"doc",
      "type T { \"\"\"doc\\\"\"\" ",
      // A comment runs to the end of its line, past NUL bytes.
      std::string("{ a } # c\0 {\n}", 14),
      std::string("# c\0\n\0", 6),
  };
  // mkdtemp replaces the X characters in place and creates the directory, so it needs a writable
  // buffer, and runs side by side get separate directories.
  std::string dir_template = (fs::temp_directory_path() / "quorb-parser-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  std::vector<fs::path> files;
  for (size_t i = 0; i < texts.size(); ++i) {
    files.push_back(dir / ("case" + std::to_string(i) + ".graphql"));
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before Node reads it.
    std::ofstream(files.back(), std::ios::binary) << texts[i];
  }
  std::string failure;
  const auto reference = ReferenceOutput(root / "tests/conformance/graphql_parse.js", files, failure);
  // Removed before the checks, since a failing ASSERT returns from the test and would leave the
  // directory behind.
  fs::remove_all(dir);
  ASSERT_TRUE(failure.empty()) << failure;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::vector<std::string>& theirs = reference.at(files[i].filename().string());
    // A refused text has three columns: error, the message and the position. An accepted one has
    // just ok.
    ASSERT_EQ(theirs.size(), 3u) << texts[i] << ": the reference accepts it";
    auto [doc, report] = ParseGraphqlDocumentBytes(texts[i]);
    ASSERT_EQ(report.ExternalErrors.size(), 1u) << texts[i];
    ASSERT_EQ(report.ExternalErrors[0].Locations.size(), 1u) << texts[i];
    const auto& at = report.ExternalErrors[0].Locations[0];
    // Only positions must agree; the messages may differ and are printed to help. For the first
    // text both must say 1:11, the closing brace where a field was expected.
    EXPECT_EQ(std::to_string(at.Line) + ":" + std::to_string(at.Column), theirs[2])
        << texts[i] << ": ours " << report.Error() << ", theirs " << theirs[1];
  }
}

}  // namespace
}  // namespace quorb::pkg::astparser
