#include "sidecar/bindings/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/base/json_value.h"

namespace quorb::sidecar::bindings {
namespace {

using libs::base::Header;

TEST(RequestHeadersTest, DefaultContentTypeOnlyWithoutHeaderBytes) {
  EXPECT_EQ(RequestHeaders("").value(), (Header{{"Content-Type", {"application/json"}}}));
  EXPECT_EQ(RequestHeaders("{}").value(), Header{});
  EXPECT_EQ(RequestHeaders(R"({"jwt":"t"})").value(), (Header{{"Authorization", {"t"}}}));
  EXPECT_FALSE(RequestHeaders("[]"));
}

TEST(HandleHeadersTest, DecodesMembersInDocumentOrder) {
  struct Case {
    const char* json;
    Header want;
  };
  const Case cases[] = {
      {"null", {}},
      {"{}", {}},
      {R"({"content-type":"text/plain","X-TRACE-ID":["a","b"]})",
       {{"Content-Type", {"text/plain"}}, {"X-Trace-Id", {"a", "b"}}}},
      // "jwt" and "Authorization" both append to Authorization, in
      // document order, whichever comes first.
      {R"({"jwt":"t1","Authorization":"Bearer t2"})", {{"Authorization", {"t1", "Bearer t2"}}}},
      {R"({"Authorization":"Bearer t2","jwt":"t1"})", {{"Authorization", {"Bearer t2", "t1"}}}},
      // An array replaces what the header held; "jwt" with an array sets Jwt.
      {R"({"x-a":"1","X-A":["2","3"],"jwt":["t"]})", {{"X-A", {"2", "3"}}, {"Jwt", {"t"}}}},
      {R"({"x-a":["1"],"x-a":"2"})", {{"X-A", {"1", "2"}}}},
      // Texts of the other kinds.
      {R"({"a":true,"b":false,"c":null,"d":1000000,"e":0.00001,"f":100000,"g":1.5,"h":-0.0001})",
       {{"A", {"true"}},
        {"B", {"false"}},
        {"C", {"<nil>"}},
        {"D", {"1e+06"}},
        {"E", {"1e-05"}},
        {"F", {"100000"}},
        {"G", {"1.5"}},
        {"H", {"-0.0001"}}}},
      {R"({"JWT":"x"})", {{"Jwt", {"x"}}}},
      // Keys with characters not allowed in header names stay unchanged.
      {R"({"x y":"1","":"2"})", {{"x y", {"1"}}, {"", {"2"}}}},
      {R"({"o":{"b":1,"a":"<"}})", {{"O", {R"({"a":"\u003c","b":1})"}}}},
  };
  for (const Case& c : cases) {
    auto got = HandleHeaders(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(HandleHeadersTest, RefusesWhatIsNotAnObject) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into an object"},
      {"\"a\"", "json: cannot unmarshal string into an object"},
      {"12", "json: cannot unmarshal number into an object"},
      {"{", "json: unexpected end of JSON input at offset 1"},
      {"{\"a\":}", "json: invalid character '}' looking for beginning of value at offset 5"},
      {"not json", "json: invalid character 'o' in literal null (expecting 'u') at offset 1"},
      {"{} {}", "json: invalid character '{' after top-level value at offset 3"},
  };
  for (const Case& c : cases) {
    auto got = HandleHeaders(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Text(), c.want) << c.json;
  }
}

TEST(DecodeRequestStringTest, JsonBodyOrBareQuery) {
  {
    auto d = DecodeRequestString(R"({"query":"{ a }","operationName":"Op","variables":{"n":9007199254740993},"x":1})");
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_TRUE(d->is_json);
    EXPECT_EQ(d->request.Query, "{ a }");
    EXPECT_EQ(d->request.OperationName, "Op");
    // Variables pass through 64-bit floating point.
    EXPECT_EQ(EncodeRequest(d->request).value(),
              "{\"operationName\":\"Op\",\"variables\":{\"n\":9007199254740992},\"query\":\"{ a }\"}\n");
  }
  for (const char* bare : {"", " {\"query\":\"{ a }\"}", "query { a }", "\n{"}) {
    auto d = DecodeRequestString(bare);
    ASSERT_TRUE(d) << bare;
    EXPECT_FALSE(d->is_json) << bare;
    EXPECT_EQ(d->request.Query, bare);
    EXPECT_EQ(d->request.OperationName, "");
    EXPECT_FALSE(d->request.Variables);
  }
  for (const char* bad : {"{", "{\"query\":1}", "{\"variables\":[1]}", "{} x"}) {
    EXPECT_FALSE(DecodeRequestString(bad)) << bad;
  }
}

TEST(EncodeRequestTest, FixedMembersAndEscapes) {
  gql::gqltypes::Request r;
  EXPECT_EQ(EncodeRequest(r).value(), "{\"operationName\":\"\",\"variables\":null}\n");
  r.Query = "{ a(s: \"<&>\") }";
  r.Variables = libs::base::ParseJson(R"({"b":1,"a":[1.5,"x"]})").value();
  EXPECT_EQ(EncodeRequest(r).value(),
            "{\"operationName\":\"\",\"variables\":{\"a\":[1.5,\"x\"],\"b\":1},"
            "\"query\":\"{ a(s: \\\"\\u003c\\u0026\\u003e\\\") }\"}\n");
}

}  // namespace
}  // namespace quorb::sidecar::bindings
