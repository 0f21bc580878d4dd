// The generator and the converter against the reference GraphQL
// implementation, on the schemas under testdata/ (written for these tests).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/introspection/converter.h"
#include "pkg/introspection/generator.h"
#include "pkg/introspection/peer_test_util.h"

namespace quorb::pkg::introspection {
namespace {

namespace fs = std::filesystem;

// Keyed by file name without extension. The map sorts the names, so the cases run in the same
// order whatever order the directory is listed in.
std::map<std::string, std::string> Schemas() {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::path(QUORB_SOURCE_DIR) / "src/pkg/introspection/testdata")) {
    if (entry.path().extension() != ".graphql") continue;
    // Binary mode keeps the bytes as they are in the file, line endings included.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out[entry.path().stem().string()] = text.str();
  }
  return out;
}

TEST(IntrospectionPeerTest, GeneratedDataBuildsTheSameSchema) {
  const auto schemas = Schemas();
  // Without this, an empty testdata directory would leave the loops with nothing to check and the
  // test would pass.
  ASSERT_GE(schemas.size(), 3u);
  std::string cases;
  libs::base::JsonWriter w(cases);
  w.BeginArray();
  for (const auto& [name, sdl] : schemas) {
    auto [doc, report] = astparser::ParseGraphqlDocumentString(sdl);
    ASSERT_FALSE(report.HasErrors()) << name << ": " << report.Error();
    Generator gen;
    Data data;
    gen.Generate(&doc, &report, &data);
    // The same report serves parsing and generation, so it is checked after each step to show
    // which one failed.
    ASSERT_FALSE(report.HasErrors()) << name << ": " << report.Error();
    // The marshalled data goes in as a JSON string, not as a nested object, so the peer receives
    // the exact text that MarshalData wrote.
    w.BeginObject().Key("name").String(name).Key("sdl").String(sdl).Key("json").String(MarshalData(data)).EndObject();
  }
  w.EndArray();
  const auto verdicts = testpeer::Verdicts(testpeer::RunPeer("generate", cases));
  // Comparing the counts catches a schema for which the peer printed no verdict, which the loop
  // below could not notice.
  EXPECT_EQ(verdicts.size(), schemas.size());
  for (const auto& [name, verdict] : verdicts) EXPECT_EQ(verdict, "ok") << name;
}

// Runs the other way round: the peer introspects each SDL, ReadData and JsonConverter turn the
// result into a document, and the peer compares its printed form with the SDL.
TEST(IntrospectionPeerTest, ConvertedReferenceDataBuildsTheSameSchema) {
  const auto schemas = Schemas();
  std::string cases;
  libs::base::JsonWriter w(cases);
  w.BeginArray();
  for (const auto& [name, sdl] : schemas) w.BeginObject().Key("name").String(name).Key("sdl").String(sdl).EndObject();
  w.EndArray();
  auto introspected = libs::base::ParseJson(testpeer::RunPeer("introspect", cases));
  ASSERT_TRUE(introspected) << introspected.error().Text();

  std::string convert_cases;
  libs::base::JsonWriter cw(convert_cases);
  cw.BeginArray();
  for (const auto& [name, sdl] : schemas) {
    // The peer's answer is one object with a member for each schema name.
    const libs::base::JsonValue* value = introspected->Find(name);
    ASSERT_NE(value, nullptr) << name;
    auto data = ReadData(*value);
    ASSERT_TRUE(data) << name << ": " << data.error().Text();
    JsonConverter converter;
    auto doc = converter.ParseSchema(*data);
    ASSERT_TRUE(doc) << name << ": " << doc.error().Text();
    auto [printed, err] = astprinter::PrintString(&*doc, nullptr);
    ASSERT_FALSE(err) << err.Text();
    cw.BeginObject().Key("name").String(name).Key("sdl").String(sdl).Key("printed").String(printed).EndObject();
  }
  cw.EndArray();
  const auto verdicts = testpeer::Verdicts(testpeer::RunPeer("convert", convert_cases));
  EXPECT_EQ(verdicts.size(), schemas.size());
  for (const auto& [name, verdict] : verdicts) EXPECT_EQ(verdict, "ok") << name;
}

}  // namespace
}  // namespace quorb::pkg::introspection
