#include "gql/gqltypes/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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


// Whether `text` lies in the bytes of `buffer`.
bool Within(std::string_view text, const std::string& buffer) {
  const std::less<const char*> before;
  return !before(text.data(), buffer.data()) && !before(buffer.data() + buffer.size(), text.data() + text.size());
}

// The ways a value takes a text from another: copies leave the source
// holding what it held, moves take it from the source.
struct TakeCase {
  const char* name;
  std::function<QueryText(QueryText&)> take;
  bool source_keeps;  // the source still holds (views or shares) its text after
};

std::vector<TakeCase> CopiesAndMoves() {
  return {
      {"copy", [](QueryText& q) { return QueryText(q); }, true},
      {"copy assignment over an own text",
       [](QueryText& q) {
         QueryText to("an earlier text of its own, beyond the small buffer");
         to = q;
         return to;
       },
       true},
      {"move", [](QueryText& q) { return QueryText(std::move(q)); }, false},
      {"move assignment over an own text",
       [](QueryText& q) {
         QueryText to("an earlier text of its own, beyond the small buffer");
         to = std::move(q);
         return to;
       },
       false},
  };
}

// A view is read in place, and never leaves the value that took it: every
// copy and move holds its own bytes, which stay what they were when the
// viewed buffer is overwritten; setting or clearing a text ends the view.
TEST(QueryTextTest, AViewStaysWithTheValueThatTookIt) {
  std::vector<TakeCase> cases = CopiesAndMoves();
  cases.push_back({"request copy",
                   [](QueryText& q) {
                     Request r;
                     r.Query.View(q.view());
                     const Request copy = r;
                     return copy.Query;
                   },
                   true});
  for (const size_t size : {size_t{0}, size_t{5}, size_t{15}, size_t{16}, size_t{100000}}) {
    for (const auto& c : cases) {
      std::string buffer(size, 'q');
      if (size > 3) buffer.replace(0, 3, "{ a");
      const std::string want = buffer;
      QueryText source("an own text that the view replaces for a while, beyond the small buffer");
      source.View(buffer);
      ASSERT_TRUE(source.Viewing());
      EXPECT_EQ(source.data(), buffer.data()) << c.name << " " << size;
      QueryText taken = c.take(source);
      EXPECT_FALSE(taken.Viewing()) << c.name << " " << size;
      EXPECT_EQ(source.Viewing(), c.source_keeps) << c.name << " " << size;
      if (size > 0) {
        EXPECT_FALSE(Within(taken.view(), buffer)) << c.name << " " << size;
      }
      std::fill(buffer.begin(), buffer.end(), '#');
      EXPECT_EQ(taken, want) << c.name << " " << size;
      EXPECT_EQ(taken.size(), size) << c.name << " " << size;
    }
  }
}

// A shared text is held by the value that took it, and by no copy or move
// of it: those hold bytes of their own, which stay when every holder of the
// shared text has let go of it.
TEST(QueryTextTest, ASharedTextIsHeldOnlyByTheValueThatTookIt) {
  const std::vector<TakeCase> cases = CopiesAndMoves();
  for (const size_t size : {size_t{0}, size_t{5}, size_t{16}, size_t{100000}}) {
    for (const auto& c : cases) {
      auto held = std::make_shared<const std::string>(size, 'q');
      const std::string want = *held;
      QueryText source;
      source.Share(held);
      ASSERT_TRUE(source.Viewing());
      QueryText taken = c.take(source);
      EXPECT_EQ(taken.Shared(), nullptr) << c.name << " " << size;
      EXPECT_FALSE(taken.Viewing()) << c.name << " " << size;
      EXPECT_EQ(source.Shared() == held, c.source_keeps) << c.name << " " << size;
      source.clear();
      EXPECT_EQ(held.use_count(), 1) << c.name << " " << size;
      held.reset();
      EXPECT_EQ(taken, want) << c.name << " " << size;
    }
  }
  // No text shares as an empty view.
  QueryText none("an own text of some length, beyond the small buffer");
  none.Share(nullptr);
  EXPECT_TRUE(none.Viewing());
  EXPECT_TRUE(none.empty());
}

TEST(QueryTextTest, SettingATextEndsTheView) {
  const std::string buffer = "query { viewed }";
  struct Case {
    const char* name;
    std::function<void(QueryText&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"assign", [](QueryText& q) { q.assign("{ b }"); }, "{ b }"},
      {"assign the viewed bytes", [&](QueryText& q) { q.assign(q.view()); }, buffer},
      {"assign a part of the viewed bytes", [&](QueryText& q) { q.assign(q.view().substr(6)); }, "{ viewed }"},
      {"string", [](QueryText& q) { q = std::string("{ c }"); }, "{ c }"},
      {"literal", [](QueryText& q) { q = "{ d }"; }, "{ d }"},
      {"clear", [](QueryText& q) { q.clear(); }, ""},
      {"release", [](QueryText& q) { q.Release(); }, ""},
      {"another view", [&](QueryText& q) { q.View(std::string_view(buffer).substr(6)); }, "{ viewed }"},
  };
  for (const auto& c : cases) {
    QueryText q("an own text of some length, beyond the small buffer");
    q.View(buffer);
    c.set(q);
    EXPECT_EQ(q, c.want) << c.name;
    EXPECT_EQ(q.Viewing(), std::string_view(c.name) == "another view") << c.name;
    EXPECT_EQ(q.empty(), c.want.empty()) << c.name;
    // The same from a shared text, which the setter lets go of.
    const auto held = std::make_shared<const std::string>(buffer);
    QueryText s("an own text of some length, beyond the small buffer");
    s.Share(held);
    ASSERT_EQ(s.data(), held->data());
    ASSERT_EQ(s.Shared(), held);
    c.set(s);
    EXPECT_EQ(s, c.want) << c.name << " (shared)";
    EXPECT_EQ(s.Viewing(), std::string_view(c.name) == "another view") << c.name << " (shared)";
    EXPECT_EQ(s.Shared(), nullptr) << c.name << " (shared)";
    EXPECT_EQ(held.use_count(), 1) << c.name << " (shared)";
  }
  // Texts compare by their bytes, whoever holds them.
  QueryText own(buffer);
  QueryText viewing;
  viewing.View(buffer);
  EXPECT_EQ(own, viewing);
  Request a;
  Request b;
  a.Query = buffer;
  b.Query.View(buffer);
  EXPECT_EQ(a, b);
  b.Query.View(std::string_view(buffer).substr(1));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorb::gql::gqltypes
