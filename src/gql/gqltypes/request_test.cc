#include "gql/gqltypes/request.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorb::gql::gqltypes {
namespace {

TEST(RequestTest, MarshalWritesFixedMembers) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"empty request keeps operationName and null variables", "{}", R"({"operationName":"","variables":null})"},
      {"all members", R"({"query":"{ a }","variables":{"b":2,"a":"<&>"},"operationName":"Op"})",
       R"({"operationName":"Op","variables":{"a":"\u003c\u0026\u003e","b":2},"query":"{ a }"})"},
      {"null members read as absent", R"({"operationName":null,"variables":null,"query":null})",
       R"({"operationName":"","variables":null})"},
      {"unknown members ignored, case folded names", R"({"Query":"q","OPERATIONNAME":"x","extra":[1]})",
       R"({"operationName":"x","variables":null,"query":"q"})"},
      {"names folded through long s; near misses ignored",
       "{\"query\":\"q\",\"variable\xC5\xBF\":{\"a\":1},\"variable\xC5\xBFs\":2,\"\xE2\x84\xAAquery\":3}",
       R"({"operationName":"","variables":{"a":1},"query":"q"})"},
      {"names repeated inside variables keep the last value, other members may repeat theirs",
       R"({"query":"q","variables":{"a":1,"b":{"c":1,"c":2},"a":3},"extensions":{"p":1,"p":2},"x":1,"x":2})",
       R"({"operationName":"","variables":{"a":3,"b":{"c":2}},"query":"q"})"},
      {"numbers become 64-bit floats", R"({"variables":{"n":9007199254740993,"f":1.50}})",
       R"({"operationName":"","variables":{"f":1.5,"n":9007199254740992}})"},
  };
  for (const auto& c : cases) {
    auto req = UnmarshalRequest(c.body);
    ASSERT_TRUE(req.has_value()) << c.name << ": " << req.error().Text();
    auto out = req->MarshalJSON();
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(RequestTest, UnmarshalRefusesWrongShapes) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"[1]", "json: cannot unmarshal array into request of type object"},
      {R"({"variables":[1]})", "json: cannot unmarshal array into request member \"variables\" of type object"},
      {R"({"query":1})", "json: cannot unmarshal number into request member \"query\" of type string"},
      {R"({"operationName":{}})",
       "json: cannot unmarshal object into request member \"operationName\" of type string"},
  };
  for (const auto& c : cases) {
    auto req = UnmarshalRequest(c.body);
    ASSERT_FALSE(req.has_value()) << c.body;
    EXPECT_EQ(req.error().Text(), c.want);
  }
  auto bad = UnmarshalRequest(R"({"query":)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: unexpected end of JSON input at offset 9");
}

// A member given twice could be read one way here and the other way by the
// server the body goes on to: the body is refused, whether the values
// differ or not, and whatever their kinds.
TEST(RequestTest, UnmarshalRefusesARepeatedMember) {
  struct Case {
    std::string body;
    std::string member;
  };
  const Case cases[] = {
      {R"({"query":"query P { a }","query":"query S { b }"})", "query"},
      {R"({"query":"{ a }","query":"{ a }"})", "query"},
      {R"({"query":null,"query":"{ a }"})", "query"},
      {R"({"query":"{ a }","query":1})", "query"},
      {R"({"query":"{ a }","Query":"{ b }"})", "query"},
      {R"({"QUERY":"{ a }","query":"{ a }"})", "query"},
      {R"({"operationName":"P","query":"query P { a } query S { b }","operationName":"S"})", "operationName"},
      {R"({"operationName":"P","operationname":"P"})", "operationName"},
      {R"({"variables":{"a":1},"variables":{"a":2}})", "variables"},
      {R"({"variables":{},"variables":{}})", "variables"},
      {R"({"variables":{"a":1},"Variables":null})", "variables"},
      {R"({"extensions":{"p":1},"extensions":{"p":2}})", "extensions"},
      {R"({"extensions":{},"EXTENSIONS":{}})", "extensions"},
      // Decoders that fold case the Unicode way read U+017F (long s) as "s"
      // and U+212A (Kelvin sign) as "k": these name the member too.
      {"{\"variables\":{\"a\":1},\"variable\xC5\xBF\":{\"a\":2}}", "variables"},
      {R"({"VARIABLE\u017f":{"a":2},"variables":{"a":1}})", "variables"},
      {R"({"extensions":{},"extension\u017f":{}})", "extensions"},
      // The first repeat in document order is named.
      {R"({"variables":{},"query":"{ a }","variables":{},"query":"{ a }"})", "variables"},
  };
  for (const auto& c : cases) {
    auto req = UnmarshalRequest(c.body);
    ASSERT_FALSE(req.has_value()) << c.body;
    EXPECT_EQ(req.error().Text(), "request body repeats member \"" + c.member + "\"") << c.body;
  }
  // Text that is not JSON is refused as such, a repeat before the fault or
  // not.
  auto bad = UnmarshalRequest(R"({"query":"{ a }","query":"{ b }",})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: invalid character '}' looking for beginning of object key string at offset 33");
}

TEST(RequestTest, MarshalRefusesNaNVariable) {
  Request req;
  libs::base::JsonValue::Object vars;
  vars.emplace("x", libs::base::JsonValue(std::numeric_limits<double>::quiet_NaN()));
  req.Variables = libs::base::JsonValue(std::move(vars));
  auto out = req.MarshalJSON();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace quorb::gql::gqltypes
