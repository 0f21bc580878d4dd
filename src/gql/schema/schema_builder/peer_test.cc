// The schema builder judged by the reference GraphQL implementation and the
// federated subgraph library over the corpus in testdata/corpus: verdicts
// agree (with the differences listed below), canonical texts build the same
// schema as their sources, and subgraphs gain what the subgraph library
// gives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"

namespace quorb::gql::schema::schema_builder {
namespace {

namespace fs = std::filesystem;

// Files the builder refuses and the reference accepts.
const std::map<std::string, std::string>& RejectedOnlyHere() {
  // Both halves are asserted: a file listed here fails the test once the builder accepts it or the
  // reference refuses it, so a settled difference has to leave the list. The text beside each name
  // is the reason.
  static const std::map<std::string, std::string> m = {
      {"diff_duplicate_directive_location.graphql", "a location named twice in a directive definition"},
      {"diff_leading_ampersand.graphql", "no '&' before the first implemented interface"},
      {"diff_braced_unicode_escape.graphql", "only four-digit \\u escapes"},
      {"diff_control_character_in_comment.graphql", "control characters end a comment"},
  };
  return m;
}

// Files the builder accepts and the reference refuses, by class.
const std::map<std::string, std::string>& AcceptedOnlyHere() {
  // Unlike the files refused only here, these have a canonical text, and the test still checks
  // that it parses.
  static const std::map<std::string, std::string> m = {
      {"only_ours_orphan_extension.graphql", "an extension without definition stands for it"},
      {"only_ours_unknown_argument_type.graphql", "argument types are not validated"},
      {"only_ours_interface_not_implemented.graphql", "implemented interfaces' fields are not checked"},
  };
  return m;
}

// Files both accept whose canonical text builds a different schema.
const std::map<std::string, std::string>& RoundTripDiffers() {
  static const std::map<std::string, std::string> m = {
      {"explicit_root_and_implicit_mutation.graphql", "normalizing names the object type Mutation as mutation root"},
  };
  return m;
}

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps line endings and control characters as they are in the file. A file that
  // cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A corpus file as sources: "# --- source" lines separate them.
std::vector<schema_ast::Source> Sources(const std::string& text) {
  std::vector<schema_ast::Source> out;
  const std::string sep = "# --- source\n";
  size_t from = 0;
  for (;;) {
    size_t at = text.find(sep, from);
    // The text "A\n# --- source\nB" gives the sources "A\n" and "B". Without a separator the whole
    // text is one source, and a separator at the very start leaves an empty source before it.
    out.push_back({"schema", "", text.substr(from, at == std::string::npos ? std::string::npos : at - from)});
    if (at == std::string::npos) return out;
    from = at + sep.size();
  }
}

// What the builder made of one corpus file; `str` stays empty when the build failed.
struct Ours {
  std::string verdict;  // "ok" or the error text
  std::string str;
};

Ours BuildBoth(const std::string& name, const std::string& text) {
  // The file name picks the entry point: a subgraph_ file goes in whole, without being split into
  // sources. With position 0, rfind can match only at the start, which makes it a prefix test.
  Expected<SchemaPtr> r = name.rfind("subgraph_", 0) == 0 ? BuildSchemaFromSDL(text) : BuildSchemaFromSources(Sources(text));
  if (!r) return {r.error().Text(), ""};
  return {"ok", (*r)->Str};
}

// Returns what the script printed. `failure` is written only when something went wrong, so the
// caller must pass it in empty.
std::string RunNode(const fs::path& script, const fs::path& manifest, std::string& failure) {
  // Standard error joins the output, so a crash's message reaches the failure text. A warning from
  // node would therefore also land among the result lines, where the caller fails on a line that
  // is not JSON.
  std::string command = "node '" + script.string() + "' '" + manifest.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    failure = "cannot start node";
    return {};
  }
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // Any nonzero result counts, whether from the script's exit or from pclose itself.
  if (pclose(pipe) != 0) failure = "node failed: " + output;
  return output;
}

// Builds the whole corpus here first, hands texts and results to a single node run as a JSON
// manifest, then compares the answers file by file.
TEST(SchemaPeerTest, AgreesWithReferenceAndSubgraphLibrary) {
  const fs::path root = QUORB_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root / "tests/node_modules/graphql/package.json")) << "run `make test` (npm ci in tests/)";
  ASSERT_TRUE(fs::exists(root / "tests/node_modules/@apollo/subgraph/package.json"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root / "src/gql/schema/schema_builder/testdata/corpus")) {
    if (e.path().extension() == ".graphql") files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting gives the manifest the same order on each
  // run.
  std::sort(files.begin(), files.end());
  // Guards against a run that passes because hardly anything was compared.
  ASSERT_GE(files.size(), 30u);

  std::map<std::string, Ours> ours;
  std::string manifest;
  libs::base::JsonWriter w(manifest);
  w.BeginArray();
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    const std::string text = ReadFile(f);
    Ours o = BuildBoth(name, text);
    w.BeginObject().Key("name").String(name).Key("kind").String(name.rfind("subgraph_", 0) == 0 ? "sdl" : "sources");
    w.Key("text").String(text).Key("ours").String(o.verdict).Key("str").String(o.str).EndObject();
    // Moved last, since the manifest entry above still reads from `o`.
    ours[name] = std::move(o);
  }
  w.EndArray();
  ASSERT_FALSE(w.Err());
  // The process id keeps test runs at the same time from overwriting each other's manifest.
  const fs::path manifest_path = fs::temp_directory_path() / ("schema_peer_" + std::to_string(getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(manifest_path, std::ios::binary) << manifest;
  std::string failure;
  const std::string output = RunNode(root / "tests/conformance/schema_peer.js", manifest_path, failure);
  // Removed before the assertion below, which leaves the test on failure and would leave the file
  // behind.
  fs::remove(manifest_path);
  ASSERT_TRUE(failure.empty()) << failure;

  std::map<std::string, libs::base::JsonValue> theirs;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = libs::base::ParseJson(line);
    ASSERT_TRUE(v) << line;
    theirs[v->Find("name")->AsString()] = *v;
  }
  // The map is keyed by file name, so a file answered twice in place of another also shows up as a
  // wrong count.
  ASSERT_EQ(theirs.size(), files.size());

  for (const auto& [name, o] : ours) {
    const libs::base::JsonValue& t = theirs.at(name);
    const bool we_accept = o.verdict == "ok";
    if (name.rfind("subgraph_", 0) == 0) {
      ASSERT_TRUE(we_accept) << name << ": " << o.verdict;
      const libs::base::JsonValue* apollo = t.Find("apollo");
      ASSERT_TRUE(apollo && !apollo->Find("error")) << name << ": " << (apollo ? apollo->Find("error")->AsString() : "");
      // Each reported difference is a failure of its own that does not stop the loop, so all of
      // this file's differences are listed.
      for (const auto& d : apollo->Find("differences")->AsArray()) ADD_FAILURE() << name << ": " << d.AsString();
      // Apollo's service text builds too, into the same entity union.
      auto again = BuildSchemaFromSDL(apollo->Find("sdl")->AsString());
      ASSERT_TRUE(again) << name << ": " << again.error().Text();
      // Cuts out the entity union's line. It is empty when there is none, so two texts without an
      // entity union compare equal.
      auto entity_line = [](const std::string& s) {
        size_t at = s.find("union _Entity");
        return at == std::string::npos ? std::string() : s.substr(at, s.find('\n', at) - at);
      };
      EXPECT_EQ(entity_line((*again)->Str), entity_line(o.str)) << name;
      EXPECT_EQ(t.Find("strParses")->IsBool(), true) << name;
      continue;
    }
    const bool they_accept = t.Find("theirs")->AsString() == "ok";
    // These files end here: as the builder refused them, there is no canonical text to check.
    if (auto it = RejectedOnlyHere().find(name); it != RejectedOnlyHere().end()) {
      EXPECT_FALSE(we_accept) << name << " (" << it->second << ")";
      EXPECT_TRUE(they_accept) << name << " no longer differs: " << t.Find("theirs")->AsString();
      continue;
    }
    if (auto it = AcceptedOnlyHere().find(name); it != AcceptedOnlyHere().end()) {
      EXPECT_TRUE(we_accept) << name << ": " << o.verdict;
      EXPECT_FALSE(they_accept) << name << " no longer differs (" << it->second << ")";
    } else {
      EXPECT_EQ(we_accept, they_accept) << name << ": ours " << o.verdict << "; theirs " << t.Find("theirs")->AsString();
      // The file name states the expected verdict: bad_ files must be refused, the others
      // accepted. Comparing only the two verdicts would miss a file that both sides judge wrongly
      // in the same way.
      EXPECT_EQ(we_accept, name.rfind("bad_", 0) != 0) << name << ": " << o.verdict;
    }
    if (we_accept) {
      // The kind of strParses is the verdict: a boolean passes, and otherwise its text is printed.
      EXPECT_TRUE(t.Find("strParses")->IsBool()) << name << ": " << t.Find("strParses")->AsString();
      // For a file that only the builder accepts, neither branch runs and the round trip is not
      // judged.
      if (they_accept && RoundTripDiffers().count(name)) {
        EXPECT_NE(t.Find("roundtrip")->AsString(), "ok") << name << " no longer differs";
      } else if (they_accept) {
        EXPECT_EQ(t.Find("roundtrip")->AsString(), "ok") << name;
      }
    }
  }
}

}  // namespace
}  // namespace quorb::gql::schema::schema_builder
