// The printer against the reference GraphQL implementation (npm `graphql`,
// run by Node.js): every document of the parser's corpus that both accept,
// and the printer's own documents under testdata/roundtrip, printed in both
// modes, must parse with the reference implementation to the same document
// as the original (tests/conformance/printer_roundtrip.js compares the
// reference's `print` of both), except where the document model itself
// keeps less than the text held.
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
#include "pkg/astprinter/printer.h"

namespace quorb::pkg::astprinter {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Originals that cannot print back to the same document, and why.
const std::map<std::string, std::string>& KnownDifferences() {
  static const auto* const known = new std::map<std::string, std::string>{
      {"schema_with_description", "the document model keeps no description of a schema definition"},
  };
  return *known;
}

// The originals: the corpus documents that both parsers accept (neither
// "bad_" nor "diff_") and the printer's own.
std::vector<fs::path> Originals(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root / "src/pkg/astparser/testdata/corpus")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".graphql" || name.rfind("bad_", 0) == 0 || name.rfind("diff_", 0) == 0) continue;
    files.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(root / "src/pkg/astprinter/testdata/roundtrip")) {
    if (entry.path().extension() == ".graphql") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(RoundTripTest, PrintedDocumentsParseToTheSameDocumentWithTheReference) {
  const fs::path root = QUORB_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root / "tests/node_modules/graphql/package.json"))
      << "the npm peer is missing: run `make test` (npm ci in tests/)";
  std::string dir_template = (fs::temp_directory_path() / "quorb-printer-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;

  const std::vector<fs::path> originals = Originals(root);
  ASSERT_GE(originals.size(), 25u);
  std::string command = "node '" + (root / "tests/conformance/printer_roundtrip.js").string() + "'";
  size_t printed_count = 0;
  std::map<std::string, std::string> texts;  // printed file name -> text
  for (const fs::path& original : originals) {
    auto [doc, report] = astparser::ParseGraphqlDocumentBytes(ReadFile(original));
    ASSERT_FALSE(report.HasErrors()) << original << ": " << report.Error();
    const std::string stem = original.stem().string();
    command += " '" + original.string() + "'";
    for (const std::string mode : {"plain", "space", "indent"}) {
      auto [text, err] = mode == "plain"   ? PrintString(&doc, nullptr)
                         : mode == "space" ? PrintString(&doc, nullptr, {WithSpace})
                                           : PrintString(&doc, nullptr, {WithIndent("  ")});
      ASSERT_FALSE(err) << original << ": " << err.Text();
      const fs::path printed = dir / (stem + "." + mode + ".graphql");
      WriteFile(printed, text);
      texts[printed.filename().string()] = text;
      command += " '" + printed.string() + "'";
      ++printed_count;
    }
    command += " --";
  }
  command += " 2>&1";

  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << output;
  fs::remove_all(dir);

  std::istringstream lines(output);
  std::string line;
  size_t checked = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++checked;
    const std::string name = line.substr(0, line.find('\t'));
    const auto known = KnownDifferences().find(name.substr(0, name.find('.')));
    if (known != KnownDifferences().end()) {
      EXPECT_EQ(line.find("\tok"), std::string::npos) << name << " no longer differs (" << known->second << ")";
      continue;
    }
    EXPECT_NE(line.find("\tok"), std::string::npos) << line << "\nprinted:\n" << texts[name];
  }
  EXPECT_EQ(checked, printed_count);
}

}  // namespace
}  // namespace quorb::pkg::astprinter
