/*
 * Checks the insertion functions from the outside by comparing the bytes they produce with the
 * expected text. Splice runs one set of insertions and reads the result twice, as pieces and as a
 * stream, so the two ways must agree. Tables cover accepted and refused places; the remaining
 * tests vary the buffer size, parse the output with a separate JSON parser and feed the reader
 * ready-made values.
 */
#include "libs/jsonw/insert.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_value.h"

namespace quorb::libs::jsonw {
namespace {

// A refusal comes back as text beginning with "error: ", so a table case that fails unexpectedly
// shows the reason in its mismatch.
std::string Splice(std::string_view text, const std::map<std::string, std::string>& entries) {
  auto r = GetAppendReaderMap(text, entries);
  if (!r) return "error: " + r.error().Text();
  // The pieces give the text the reader reads.
  std::vector<std::string_view> pieces;
  // Must come before ReadAll: AppendPieces is defined only for a reader that has not been read
  // from.
  r->reader.AppendPieces(pieces);
  std::string joined;
  for (std::string_view p : pieces) joined.append(p);
  std::string out = r->reader.ReadAll();
  EXPECT_EQ(static_cast<int64_t>(out.size()), r->length) << text;
  EXPECT_EQ(joined, out) << text;
  return out;
}

TEST(InsertTest, SplicesErrorsAndExtensions) {
  const std::string e = R"({"message":"m"})";
  struct Case {
    std::string text;
    std::map<std::string, std::string> entries;
    std::string want;
  };
  // A made member goes before the top-level closing brace, so with both entries the errors text
  // lands after the extension text, although "errors.[*]" comes first in the map. Of two final
  // line feeds only one is dropped; the other stays behind the brace.
  const Case cases[] = {
      {R"({"data":null})", {{"errors.[*]", e}}, R"({"data":null,"errors":[{"message":"m"}]})"},
      {"{}", {{"errors.[*]", e}}, R"({"errors":[{"message":"m"}]})"},
      {"{ }", {{"errors.[*]", e}}, R"({ "errors":[{"message":"m"}]})"},
      {R"({"errors":[{"a":1}]})", {{"errors.[*]", e}}, R"({"errors":[{"a":1},{"message":"m"}]})"},
      {R"({"errors":[ ]})", {{"errors.[*]", e}}, R"({"errors":[{"message":"m"} ]})"},
      {R"({"errors":[{"a":1} ] , "data" : 1 })", {{"errors.[*]", e}},
       R"({"errors":[{"a":1} ,{"message":"m"}] , "data" : 1 })"},
      {R"({"data":{},"extensions":{"a":1}})", {{"extensions", R"("b":2)"}},
       R"({"data":{},"extensions":{"a":1,"b":2}})"},
      {R"({"data":{},"extensions":{}})", {{"extensions", R"("b":2)"}}, R"({"data":{},"extensions":{"b":2}})"},
      {"{\"data\":1}\n", {{"errors.[*]", e}}, R"({"data":1,"errors":[{"message":"m"}]})"},
      {"{\"data\":1}\n\n", {{"errors.[*]", e}}, "{\"data\":1,\"errors\":[{\"message\":\"m\"}]}\n"},
      // Both at once: the made "errors" member and the extension member.
      {R"({"data":1,"extensions":{"x":{}}})", {{"errors.[*]", e}, {"extensions", R"("q":{})"}},
       R"({"data":1,"extensions":{"x":{},"q":{}},"errors":[{"message":"m"}]})"},
      // Two paths made at the same place are separated by one comma.
      {"{}", {{"a.[*]", "1"}, {"b.c", "2"}}, R"({"a":[1],"b":{"c":2}})"},
      {R"({"r":[{"x":1}]})", {{"r.[1]", "{}"}}, R"({"r":[{"x":1},{}]})"},
      {R"({"a":1})", {{"errors.[*]", ""}}, R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Splice(c.text, c.entries), c.want) << c.text;
}

TEST(InsertTest, RefusesPlacesThatWouldBreakTheText) {
  struct Case {
    std::string text;
    std::string path;
    const Error* want;
  };
  // The cut-short texts show that the error names the innermost thing left open: an unclosed
  // string gives ErrMalformedString, while a number running to the end of the text leaves its
  // object unclosed.
  const Case cases[] = {
      {"", "errors.[*]", &ErrMalformedJson},
      {"\n", "errors.[*]", &ErrMalformedJson},
      {R"({"errors":null})", "errors.[*]", &ErrNotContainer},
      {R"({"errors":{}})", "errors.[*]", &ErrNotContainer},
      {R"({"extensions":[1]})", "extensions.a", &ErrNotContainer},
      {R"({"extensions":"x"})", "extensions", &ErrNotContainer},
      {R"({"a":[1,2]})", "a.[5]", &ErrNotContainer},
      {R"([1])", "errors.[*]", &ErrNotContainer},
      {R"({"data":1} x)", "errors.[*]", &ErrNotContainer},
      {R"({"data":{"a":1)", "errors.[*]", &ErrMalformedObject},
      {R"({"data":"x)", "errors.[*]", &ErrMalformedString},
      {R"({"data":1)", "errors.[*]", &ErrMalformedObject},
  };
  for (const auto& c : cases) {
    auto r = GetAppendReaderMap(c.text, {{c.path, "{}"}});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.text << ": " << r.error().Text();
  }
}

TEST(InsertTest, SmallBuffersGiveTheSameBytes) {
  const std::string text = R"({"errors":[{"a":1}],"extensions":{"k":true}})";
  // The first entry holds two elements in 15 bytes, longer than the largest buffer below, so one
  // value is spread over several reads and the reader has to remember how far it got.
  const std::map<std::string, std::string> entries = {{"errors.[*]", R"({"m":1},{"m":2})"},
                                                      {"extensions", R"("q":"v")"}};
  const std::string whole = Splice(text, entries);
  ASSERT_EQ(whole, R"({"errors":[{"a":1},{"m":1},{"m":2}],"extensions":{"k":true,"q":"v"}})");
  for (size_t size : {1u, 2u, 3u, 7u}) {
    auto r = GetAppendReaderMap(text, entries);
    ASSERT_TRUE(r.has_value());
    std::string got;
    std::string buf(size, '\0');
    // The bound makes the test end even if `eof` is never set; the checks after the loop then
    // report it.
    for (int guard = 0; guard < 10000; ++guard) {
      ReadResult rr = r->reader.Read(buf);
      got.append(buf.data(), rr.n);
      if (rr.eof) break;
    }
    EXPECT_EQ(got, whole) << "buffer of " << size;
    // Reading past the end gives nothing more.
    ReadResult after = r->reader.Read(buf);
    EXPECT_EQ(after.n, 0u);
    EXPECT_TRUE(after.eof);
  }
}

TEST(InsertTest, ValidBodiesStayValid) {
  // Bodies as upstream servers write them, with and without white space.
  const std::string bodies[] = {
      "{}", " { } ", R"({"data":null})", R"({ "data" : { "a" : [ 1 , 2 ] } , "errors" : [ ] })",
      "{\n  \"data\": {\"x\": \"}\"},\n  \"extensions\": {}\n}\n", R"({"errors":[{"message":"a","path":["x",0]}]})",
      R"({"extensions":{"a":{"b":[]}},"data":{}})",
  };
  for (const auto& body : bodies) {
    for (bool with_ext : {false, true}) {
      std::map<std::string, std::string> entries = {{"errors.[*]", R"({"message":"m"},{"message":"n"})"}};
      // The inserted bytes are a bare member, which fits only inside an existing object. Were
      // "extensions" missing, they would become the value of the made member and the result would
      // not be JSON.
      if (with_ext && body.find("extensions") != std::string::npos) {
        entries.emplace("extensions", R"("quorb":{"status":"PASSED"})");
      }
      const std::string out = Splice(body, entries);
      auto parsed = base::ParseJson(out);
      ASSERT_TRUE(parsed.has_value()) << body << " -> " << out << ": " << parsed.error().Text();
      ASSERT_TRUE(parsed->IsObject());
      const auto* errors = parsed->Find("errors");
      ASSERT_NE(errors, nullptr) << out;
      // Two elements are inserted by one entry, and a body may already hold errors of its own.
      EXPECT_GE(errors->AsArray().size(), 2u) << out;
      if (entries.count("extensions")) {
        EXPECT_NE(parsed->Find("extensions")->Find("quorb"), nullptr) << out;
      }
    }
  }
}

TEST(InsertTest, ReaderOverGivenValues) {
  // Values in any order are written by offset; equal offsets keep their order.
  JsonReaderImpl r = NewJsonReader("[1]", {{"3", 2, true}, {"2", 2, true}, {"0,", 1, false}, {"", 3, true}});
  // Commas come only from the flag or from the value's own bytes, as in "0,". The empty value at
  // offset 3, the end of the text, therefore adds a lone comma and no empty piece.
  std::vector<std::string_view> pieces;
  r.AppendPieces(pieces);
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"[", "0,", "1", ",", "3", ",", "2", "]", ","}));
  EXPECT_EQ(r.ReadAll(), "[0,1,3,2],");
}

}  // namespace
}  // namespace quorb::libs::jsonw
