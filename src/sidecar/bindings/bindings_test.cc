#include "sidecar/bindings/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/json_value.h"

// Counts the calls of the global operator new of each thread, for the tests
// that a body read over storage the thread kept allocates nothing.
namespace {
thread_local int64_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++t_allocations;
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quorb::sidecar::bindings {
namespace {

using libs::base::Header;
using libs::base::HeaderList;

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

// Texts for the direct readings, in an order where each one meets the
// storage the one before left: more or fewer headers, longer and shorter
// values, arrays after scalars, errors in between.
// Lists of member names in the orders the readers treat apart: sorted,
// reversed, numbered (sorted but at each new digit), names given again next
// to themselves and after later names, and lists long and short.
std::vector<std::vector<std::string>> MemberNameOrders() {
  std::vector<std::vector<std::string>> orders;
  std::vector<std::string> sorted;
  for (char c = 'a'; c <= 'z'; ++c) sorted.push_back(std::string("n") + c);
  orders.push_back(sorted);
  orders.emplace_back(sorted.rbegin(), sorted.rend());
  std::vector<std::string> numbered;
  for (int i = 0; i < 150; ++i) numbered.push_back("k" + std::to_string(i));
  orders.push_back(numbered);
  orders.push_back({"k1", "k1", "k2", "k10", "k2", "k3", "k1", "k30", "k3", "k4"});
  orders.push_back({"b", "a", "b", "c", "a", "d", "c", "e"});
  std::vector<std::string> again = numbered;
  again.insert(again.end(), sorted.begin(), sorted.end());
  again.insert(again.end(), numbered.begin(), numbered.begin() + 40);
  orders.push_back(again);
  orders.push_back({"nz", "k1"});
  return orders;
}

std::vector<std::string> HeaderTexts() {
  std::vector<std::string> texts = {
      "",
      R"({"Authorization":"Bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbb.cccc","Content-Type":"application/json","X-Forwarded-For":"10.1.2.3"})",
      R"({"Authorization":"Bearer t","Content-Type":"application/json","X-Forwarded-For":"10.1.2.3"})",
      R"({"content-type":"text/plain","X-TRACE-ID":["a","b"]})",
      R"({"X-TRACE-ID":["a","b","c"],"x-trace-id":"d"})",
      R"({"x-trace-id":"e","X-Trace-Id":["f"]})",
      "{}",
      R"({"jwt":"t1","Authorization":"Bearer t2"})",
      R"({"x-a":"1","X-A":["2","3"],"jwt":["t"]})",
      R"({"a":true,"b":false,"c":null,"d":1000000,"e":0.00001,"g":1.5,"h":-0.0001,"i":[1,null,false]})",
      R"({"x y":"1","":"2","X-Very-Long-Header-Name-Beyond-Sso":"a value longer than the small string buffer"})",
      "null",
      R"({"o":{"b":1,"a":"<"}})",
      R"({"a":["x",["y"]]})",
      R"({"a":["x",{"y":1}]})",
      R"({"a":[]})",
      "\"a\"",
      R"({"k)" "\xff" R"(":"v)" "\xfe" R"("})",
      "[]",
      "12",
      "{",
      R"({"a":})",
      "not json",
      "{} {}",
      R"({"a":"1"} x)",
      R"({"Authorization":"Bearer t","Content-Type":"application/json"})",
  };
  std::string many = "{";
  for (int i = 0; i < 70; ++i) many += (i ? "," : "") + std::string("\"h") + std::to_string(i) + "\":\"v\"";
  texts.push_back(many + "}");
  std::string repeated = "{";
  for (int i = 0; i < 70; ++i) repeated += (i ? "," : "") + std::string("\"h\":\"") + std::to_string(i) + "\"";
  texts.push_back(repeated + "}");
  texts.push_back(R"({"Authorization":"Bearer t"})");
  // More names than the map keeps, some given again as scalars and lists.
  std::string names = R"({"h3":["x","y"],"Authorization":"Bearer t")";
  for (int i = 0; i < 90; ++i) names += ",\"h" + std::to_string(i % 80) + (i % 7 ? "\":\"v\"" : "\":[\"l\",\"m\"]");
  texts.push_back(names + R"(,"h3":"z","jwt":["j"],"jwt":"k"})");
  // Texts long enough for their lists' room to be reserved: quotes,
  // escapes and brackets inside the values, empty lists, a list given
  // again.
  std::string cookies = R"({"Cookie":[)";
  for (int i = 0; i < 8000; ++i) cookies += (i ? ",\"c" : "\"c") + std::to_string(i) + (i % 3 ? "=v\"" : "=[\\\"],{\"");
  texts.push_back(cookies + R"(],"X-Empty":[],"x-b":"1","Cookie":["again", "and"],"X-N":[1, true ,null]})");
  texts.push_back(cookies + R"(],"X-Nested":[["no"]]})");
  // As long, without a list (no room reserved), and with one list last.
  std::string distinct = "{";
  for (int i = 0; i < 8000; ++i) distinct += (i ? ",\"x-h" : "\"x-h") + std::to_string(i) + "\":\"v\"";
  texts.push_back(distinct + "}");
  texts.push_back(distinct + R"(,"X-L":["a","b"]})");
  // Names in the orders their readers place without a search and in
  // others: ascending, descending, numbered (each name after the last
  // but at each new digit), given again next to themselves and after
  // later names, over maps kept from the texts before.
  for (const std::vector<std::string>& order : MemberNameOrders()) {
    std::string text = "{";
    for (size_t i = 0; i < order.size(); ++i) {
      text += (i ? ",\"" : "\"") + order[i] + (i % 5 == 4 ? "\":[\"l\",\"" : "\":\"") + std::to_string(i) +
              (i % 5 == 4 ? "\"]" : "\"");
    }
    texts.push_back(text + "}");
  }
  return texts;
}

std::vector<std::string> BodyTexts() {
  std::vector<std::string> texts = {
      R"({"operationName":"Dashboard","variables":{"first":10,"after":null,"tag":"api"},"query":"query Dashboard($first: Int!) {\n  viewer { id name(s: \"\u00e9\\\"\") }\n}\n"})",
      R"({"query":"{ a }","operationName":"Op","variables":{"n":9007199254740993,"m":-12,"f":1.5e3},"x":1})",
      R"({"query":"{ b }"})",
      "",
      " {\"query\":\"{ a }\"}",
      "query { a }",
      R"({"query":null,"operationName":null,"variables":null})",
      R"({"query":"a","query":null,"variables":{"a":1},"variables":null,"operationName":"x","operationName":"y"})",
      R"({"variables":null,"variables":{"a":[1,{"b":[true,false,null,"s"]}],"a":2},"query":"{ c }"})",
      R"({"Query":"{ folded }"})",
      R"({"QUERY":"{ folded }","query":"{ exact }","OperationName":"o"})",
      // Names that fold to a member through U+017F (long s) or U+212A
      // (Kelvin sign), written out and escaped.
      "{\"query\":\"{ s }\",\"variable\xC5\xBF\":{\"a\":1}}",
      "{\"query\":\"{ s }\",\"variables\":{\"a\":1},\"variable\xC5\xBF\":{\"a\":2}}",
      R"({"query":"{ s }","extension\u017f":{},"extensions":{}})",
      R"({"query":"{ s }","variable\u017fs":{"a":1},"\u212aquery":"{ t }"})",
      R"({"extensions":{"query":"not this","variables":[1,2],"persistedQuery":{"version":1}},"query":"{ d }","z":[{"query":1}]})",
      R"({"query":"{ e }","variables":{"deep":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]}})",
      "{\"query\":\"\xff{ f }\",\"operationName\":\"\xfe\"}",
      "{}",
      "{",
      R"({"query":1})",
      R"({"variables":[1]})",
      R"({"variables":"x"})",
      R"({"operationName":true})",
      R"({"query":["q"]})",
      R"({"query":{"q":1}})",
      "{} x",
      R"({"query":"a",})",
      R"({"query":"{ g }","operationName":"G"})",
      // Variables over the kept ones: kinds change, names come and go,
      // nested values replace scalars and back.
      R"({"query":"{ h }","variables":{"a":"a long string value beyond the small buffer","b":1,"c":[1]}})",
      R"({"query":"{ h }","variables":{"a":2,"c":{"x":["y"]},"d":"s"}})",
      R"({"query":"{ h }","variables":{"d":null,"a":"text","a":"last wins","e":true}})",
      R"({"query":"{ h }","variables":{}})",
      R"({"query":"{ h }","variables":{"a":1},"variables":{"b":2}})",
      R"({"query":"{ h }","variables":{"a":1},"variables":null,"variables":{"c":3}})",
      R"({"query":"{ i }","extensions":{"a":1},"extensions":{"a":1}})",
      R"({"extensions":{"a":1,"a":2},"query":"{ i }","variables":{"b":{"c":1,"c":2}}})",
  };
  std::string many = "{";
  for (int i = 0; i < 70; ++i) many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  texts.push_back(many + "\"query\":\"{ many }\"}");
  std::string many_variables = R"({"query":"{ v }","variables":{)";
  for (int i = 0; i < 70; ++i) many_variables += (i ? ",\"v" : "\"v") + std::to_string(i) + "\":" + std::to_string(i);
  texts.push_back(many_variables + "}}");
  texts.push_back(R"({"query":"{ v }","variables":{"v1":"one"}})");
  // A name too long for the thread to keep its node once dropped.
  texts.push_back(R"({"query":"{ w }","variables":{")" + std::string(100, 'n') + R"(":{"deep":[1]},"k":1}})");
  texts.push_back(R"({"query":"{ w }","variables":{"other":2,"k":"s"}})");
  // Nested values whose storage the next values take: texts beyond the
  // string's own room, lists and objects changing places and kinds, a
  // member given twice inside a value.
  texts.push_back(
      R"({"query":"{ n }","variables":{"p":{"q":"a long string value beyond the small buffer","r":["another long string beyond the buffer",{"s":"a third long string beyond the buffer","t":[1,2,3]}]},"u":[["x"],[]]}})");
  texts.push_back(
      R"({"query":"{ n }","variables":{"r":"a long string value beyond the small buffer, longer","p":[["x"],{"y":null,"z":"yet another long string beyond"}],"u":{"v":{"w":{}}}}})");
  texts.push_back(
      R"({"query":"{ n }","variables":{"b":{"c":[1,"a long string beyond the small buffer"],"c":{"d":"and one more long string beyond"}}}})");
  texts.push_back(R"({"query":"{ n }"})");
  // More containers and members inside one value than the thread keeps.
  std::string wide = R"({"query":"{ x }","variables":{"w":[)";
  for (int i = 0; i < 100; ++i) wide += (i ? ",[" : "[") + std::to_string(i) + R"(,"a long string beyond the small buffer"])";
  texts.push_back(wide + "]}}");
  std::string members = R"({"query":"{ x }","variables":{"o":{)";
  for (int i = 0; i < 200; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + R"(":{"v":"a long string beyond the small buffer"})";
  texts.push_back(members + "}}}");
  texts.push_back(R"({"query":"{ x }","variables":{"o":"s","w":null}})");
  // Bodies left to the general decoder part way: before the variables, in
  // the middle of building them, past the ceiling of members (with the
  // last member read a variables object and an object after it), then
  // text that is not JSON; each followed by a body that reuses what was
  // built.
  const std::string long_text = "a long string value beyond the small buffer";
  texts.push_back(R"({"query":"{ a }","query":"{ b }","variables":{"a":{"b":[1,")" + long_text + R"("]},"c":2}})");
  texts.push_back(R"({"query":"{ h }","variables":{"a":2,"c":{"x":["y"]}}})");
  texts.push_back(R"({"variables":{"a":[1,{"b":")" + long_text + R"("}]},"variables":{"c":{"d":[3]}},"query":"x"})");
  texts.push_back(R"({"query":"{ h }","variables":{"a":[2],"c":"s"}})");
  texts.push_back(R"({"variables":{"a":{"b":{"c":[1,2]}},"d":1,"Query":"folded","e":[{"f":")" + long_text + R"("}]},"query":"y"})");
  texts.push_back(R"({"query":"{ h }","variables":{"e":1,"a":{"b":null}}})");
  std::string past = "{";
  for (int i = 0; i < 64; ++i) past += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  texts.push_back(past + R"("variables":{"a":1},"z":{"b":")" + long_text + R"(","c":[{"d":2}]},"query":"{ p }"})");
  texts.push_back(past + R"("variables":{"a":1},"variables":{"b":2},"query":"{ p }"})");
  texts.push_back(R"({"query":"{ h }","variables":{"a":"text","b":[1]}})");
  texts.push_back(R"({"query":"a","query":"b","variables":{"a":1,}})");
  texts.push_back(past + R"("variables":{"a":[1,}})");
  texts.push_back(R"({"query":"{ h }","variables":{"a":{"b":2}}})");
  // Variables in the orders their reader places without a search and in
  // others (see MemberNameOrders), few enough to be kept for the next body
  // and too many.
  for (const std::vector<std::string>& order : MemberNameOrders()) {
    std::string text = R"({"query":"{ o }","variables":{)";
    for (size_t i = 0; i < order.size(); ++i) {
      text += (i ? ",\"" : "\"") + order[i] + "\":" + (i % 3 == 2 ? "[" + std::to_string(i) + "]" : std::to_string(i));
    }
    texts.push_back(text + "}}");
  }
  return texts;
}

TEST(RequestHeadersIntoTest, AgreesWithTheGeneralDecoderOverKeptStorage) {
  std::vector<std::string> texts = HeaderTexts();
  for (int pass = 0; pass < 2; ++pass) {
    HeaderList kept;
    for (const std::string& text : texts) {
      auto want = RequestHeaders(text);
      Error err = RequestHeadersInto(text, kept);
      if (!want) {
        EXPECT_EQ(err.Text(), want.error().Text()) << text;
        continue;
      }
      ASSERT_FALSE(err) << text << ": " << err.Text();
      EXPECT_EQ(kept.ToMap(), *want) << text;
    }
    std::reverse(texts.begin(), texts.end());
  }
}

TEST(DecodeRequestIntoTest, AgreesWithTheGeneralDecoderOverKeptStorage) {
  std::vector<std::string> texts = BodyTexts();
  for (int pass = 0; pass < 2; ++pass) {
    gql::gqltypes::Request kept;
    for (const std::string& text : texts) {
      auto want = DecodeRequestString(text);
      auto got = DecodeRequestInto(text, kept);
      if (!want) {
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().Text(), want.error().Text()) << text;
        continue;
      }
      ASSERT_TRUE(got) << text << ": " << got.error().Text();
      EXPECT_EQ(*got, want->is_json) << text;
      EXPECT_EQ(kept, want->request) << text;
    }
    std::reverse(texts.begin(), texts.end());
  }
}

// Bodies whose query holds escapes, broken or multi-byte UTF-8 and control
// bytes at places around the scanner's 8-byte words, and queries long and
// short, bare and in JSON; with whether the body's reading must view the
// query: a bare query, a query of ASCII letters and spaces, and one of
// multi-byte UTF-8 in a body past the size the indexed reader takes (whose
// strings live in its own document).
std::vector<std::pair<std::string, bool>> QueryBodies() {
  std::vector<std::pair<std::string, bool>> bodies;
  for (const std::string& body : BodyTexts()) bodies.emplace_back(body, body.empty() || body.front() != '{');
  const std::string odd[] = {"\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9", "\xff", "\x01", "\\/", "\xe2\x82"};
  for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4096, 65535, 65536, 70000}) {
    std::string query(length, 'q');
    for (size_t i = 0; i < query.size(); i += 13) query[i] = ' ';
    bodies.emplace_back(R"({"query":")" + query + R"("})", length > 0);
    bodies.emplace_back(query, true);
    for (size_t k = 0; k < std::size(odd); ++k) {
      for (size_t at : {size_t{0}, length / 2, length}) {
        std::string with = query;
        with.insert(std::min(at + k, with.size()), odd[k]);
        bodies.emplace_back(R"({"operationName":"Op","query":")" + with + R"(","variables":{"a":"b"}})",
                            odd[k] == "\xc3\xa9" && length > 65536);
      }
    }
  }
  return bodies;
}

// A query read as a view of the body is the query a copy reads, with the
// same errors; it views the body exactly where the body holds its bytes,
// and a copy of the request keeps its bytes when the body is overwritten.
// A query longer than 64 KiB that the body holds with escapes is a shared
// text of its own instead, which lasts when the body is overwritten. Both
// readings run over storage that earlier bodies left, in both orders.
TEST(DecodeRequestIntoTest, AQueryViewingTheBodyIsTheCopiedQuery) {
  constexpr size_t kShared = size_t{64} << 10;
  std::vector<std::pair<std::string, bool>> bodies = QueryBodies();
  int shared = 0;
  for (int pass = 0; pass < 2; ++pass) {
    gql::gqltypes::Request copied;
    gql::gqltypes::Request viewing;
    for (const auto& [body, views] : bodies) {
      std::string text = body;
      const Expected<bool> want = DecodeRequestInto(text, copied);
      const Expected<bool> got = DecodeRequestInto(text, viewing, QueryHold::kView);
      ASSERT_EQ(got.has_value(), want.has_value()) << body;
      EXPECT_FALSE(copied.Query.Viewing()) << body;
      if (!want) {
        EXPECT_EQ(got.error().Text(), want.error().Text()) << body;
        continue;
      }
      EXPECT_EQ(*got, *want) << body;
      EXPECT_EQ(viewing, copied) << body;
      const std::less<const char*> before;
      const bool within = !before(viewing.Query.data(), text.data()) &&
                          !before(text.data() + text.size(), viewing.Query.data() + viewing.Query.size());
      if (viewing.Query.Shared()) {
        EXPECT_FALSE(within) << body;
        EXPECT_GT(viewing.Query.size(), kShared) << body;
        ++shared;
      } else if (viewing.Query.Viewing()) {
        EXPECT_TRUE(within) << body;
      } else if (*want) {
        EXPECT_LE(viewing.Query.size(), kShared) << body;
      }
      if (views) EXPECT_TRUE(viewing.Query.Viewing()) << body;
      const gql::gqltypes::Request kept = viewing;
      EXPECT_FALSE(kept.Query.Viewing()) << body;
      std::fill(text.begin(), text.end(), '#');
      EXPECT_EQ(kept, copied) << body;
      if (viewing.Query.Shared()) {
        EXPECT_EQ(viewing, copied) << body;
      }
      // The view ends before the body goes, as the engine ends it.
      viewing.Query.clear();
    }
    std::reverse(bodies.begin(), bodies.end());
  }
  EXPECT_GT(shared, 0);
}

// A thread that reads bodies of shapes it read before (a gateway thread
// serving a mix of operations, each with new values) allocates nothing for
// them: variables coming and going, nested lists and objects, texts beyond
// the string's own room, kinds changing from one operation to the next.
TEST(DecodeRequestIntoTest, BodiesOfShapesReadBeforeAllocateNothing) {
  const std::vector<std::string> bodies = {
      R"({"query":"query A($slug: String!) { a }","operationName":"A","variables":{"slug":"espresso-machine-000000000","reviews":5}})",
      R"({"query":"query B { b }","operationName":"B","variables":{"slug":"kitchen","first":24,"after":"cursor-000000000","filter":{"inStock":true,"price":{"min":10,"max":250,"currency":"EUR"},"tags":["sale","a long tag beyond the small buffer"]},"sort":"PRICE_ASC"}})",
      R"({"query":"query C { c }","variables":{"text":"coffee grinder 000000000","first":20,"types":["Product","Article"]}})",
      R"({"query":"mutation D { d }","variables":{"cartId":"cart-000000000","line":{"productId":"p-1234","variantId":"v-2","quantity":1}}})",
      R"({"query":"{ e }"})",
      R"({"query":"query F { f }","variables":{"first":"now a text of some length","filter":[1,[2,{"x":"y"}]],"slug":null}})",
      // A variable new with a short text (one the string holds itself),
      // then given a long one.
      R"({"query":"query G { g }","variables":{"other":"a long text beyond the small buffer"}})",
      R"({"query":"query H { h }","variables":{"id":"short"}})",
      R"({"query":"query I { i }","variables":{"id":"a long string beyond the small buffer"}})",
  };
  gql::gqltypes::Request kept;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& body : bodies) ASSERT_TRUE(DecodeRequestInto(body, kept)) << body;
  }
  for (int round = 1; round < 4; ++round) {
    for (std::string body : bodies) {
      // New values of the same lengths.
      for (size_t at = body.find("000000000"); at != std::string::npos; at = body.find("000000000", at)) {
        body.replace(at, 9, std::string(9, static_cast<char>('0' + round)));
      }
      const int64_t before = t_allocations;
      const Expected<bool> got = DecodeRequestInto(body, kept);
      const int64_t allocations = t_allocations - before;
      ASSERT_TRUE(got) << body;
      EXPECT_EQ(allocations, 0) << body;
      EXPECT_EQ(kept, DecodeRequestString(body)->request) << body;
    }
  }
}

// A copy of variables is the same value in every respect, and once the
// thread was given back the storage of a value of its shape (within what a
// thread keeps), making it allocates nothing.
TEST(CopyVariablesTest, CopiesAreTheSameAndTakeTheThreadsStorage) {
  const std::vector<std::string> values = {
      R"({"slug":"espresso-machine-000000000","reviews":5,"exact":9007199254740993,"float":1.0,"big":1e300})",
      R"({"filter":{"inStock":true,"price":{"min":10,"max":250.5,"currency":"a long currency name beyond"}},"tags":["sale","a long tag beyond the small buffer",[],{}],"n":null})",
      R"({"deep":[[[[[[[[[["a long string at the bottom of it all"]]]]]]]]]]})",
      R"([1,"two",{"three":[3]}])",
      R"("a text on its own, beyond the small buffer")",
      "{}",
      "7",
  };
  for (const std::string& text : values) {
    const libs::base::JsonValue value = libs::base::ParseJson(text).value();
    libs::base::JsonValue copy = CopyVariables(value);
    EXPECT_TRUE(libs::base::SameJson(copy, value)) << text;
    KeepVariables(copy);
    EXPECT_TRUE(copy.IsNull()) << text;
    const int64_t before = t_allocations;
    libs::base::JsonValue again = CopyVariables(value);
    EXPECT_EQ(t_allocations - before, 0) << text;
    EXPECT_TRUE(libs::base::SameJson(again, value)) << text;
    KeepVariables(again);
  }
}

// A body decoded again (as a client repeating an operation sends it) gives
// what it gave the first time, whatever became of the storage in between
// (the engine edits the request it is given).
TEST(DecodeRequestIntoTest, TheSameBodyAgainOverChangedStorage) {
  const std::vector<std::string> bodies = {
      R"({"operationName":"Op","variables":{"a":"a long string value beyond the small buffer","b":{"c":[1],"d":"x"},"e":null},"query":"query Op { f }"})",
      R"({"query":"{ g }"})",
  };
  for (const std::string& body : bodies) {
    const gql::gqltypes::Request want = DecodeRequestString(body)->request;
    gql::gqltypes::Request kept;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(DecodeRequestInto(body, kept)) << body;
      EXPECT_EQ(kept, want) << body << " round " << round;
      kept.Query = "{ changed }";
      kept.OperationName.clear();
      if (round == 1) {
        kept.Variables.reset();
      } else {
        kept.Variables = libs::base::ParseJson(R"({"a":1,"b":{"c":"s","z":[]},"y":"added"})").value();
      }
    }
  }
}

// The lists of a long header text take their room once, exactly: each
// list's values fill what was reserved for them, whatever the strings
// before and inside it hold (quotes, backslashes, brackets and commas,
// escaped or not, strings across eight-byte words, a text ending inside a
// string). Each list is named once here, so its room is its own count.
TEST(RequestHeadersIntoTest, ListsOfLongTextsTakeTheirRoomOnce) {
  const std::vector<std::string> values = {"v", "", "a,b", "[x]", R"(\"q\")", R"(\\)", R"(\\\")", "0123456789abcdef,",
                                           R"(tail\\)", R"({\"k\":1})"};
  std::string text = R"({"X-Pad":")" + std::string(70000, 'p') + "\"";
  std::vector<std::pair<std::string, size_t>> lists;
  for (size_t l = 0; l < 24; ++l) {
    const std::string name = "X-L" + std::to_string(l);
    const size_t count = l == 0 ? 0 : l * 37 % 101;
    text += ",\"" + name + "\":[";
    for (size_t i = 0; i < count; ++i) {
      text += (i ? " , \"" : "\"") + values[(i + l) % values.size()] + std::string(l % 9, 'w') + "\"";
    }
    text += "]";
    lists.emplace_back(name, count);
  }
  text += "}";
  HeaderList kept;
  ASSERT_FALSE(RequestHeadersInto(text, kept));
  const Header map = kept.ToMap();
  EXPECT_EQ(map, RequestHeaders(text).value());
  size_t held = 1;  // X-Pad's
  for (const auto& [name, count] : lists) {
    const auto it = map.find(name);
    ASSERT_NE(it, map.end()) << name;
    EXPECT_EQ(it->second.size(), count) << name;
    held += count;
  }
  EXPECT_EQ(kept.ValueCount(), held);
  EXPECT_EQ(kept.ValueRoom(), held);
}

// The same header text again gives what it gave the first time, whatever
// map it is decoded into (the thread's map comes back from another
// request's record).
TEST(RequestHeadersIntoTest, TheSameTextAgainIntoAnotherMap) {
  const std::string text =
      R"({"Authorization":"Bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaa.bbbb.cccc","x-list":["a","b","c"],"jwt":"t"})";
  const Header want = RequestHeaders(text).value();
  const std::vector<Header> others = {
      {},
      {{"Authorization", {"x"}}, {"X-List", {"only one, but a long value beyond the small buffer"}}},
      {{"A", {"1"}}, {"Authorization", {"1", "2", "3", "4"}}, {"Zz", {}}},
      // Keys other than canonical, written as the text writes its names.
      {{"authorization", {"x"}}, {"x-list", {"a", "b", "c"}}, {"jwt", {"t"}}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Header& other : others) {
      HeaderList kept = other;
      ASSERT_FALSE(RequestHeadersInto(text, kept)) << round;
      EXPECT_EQ(kept.ToMap(), want) << round << " " << other.size();
    }
  }
}

// A map handed along from one text to the next, as the boundary hands the
// thread's map from one request to the next: in any order of texts (the
// same one again, another, ones the direct reading does not take, ones
// that fail) each result is the general decoder's.
TEST(RequestHeadersIntoTest, AMapHandedOnAgreesWithTheGeneralDecoder) {
  const std::string a = R"({"Authorization":"Bearer aaaa.bbbb.cccc","X-Forwarded-For":"10.1.2.3"})";
  const std::string b = R"({"Authorization":"Bearer dddd.eeee.ffff","x-list":["1","2"]})";
  const std::string texts[] = {
      a, a, b, a, a, "", a, "null", "[]", a, R"({"x":{"nested":1}})", a, std::string(20 * 1024, ' ') + "{}", a,
  };
  HeaderList list;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto want = RequestHeaders(text);
    Error err = RequestHeadersInto(text, list);
    if (want) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(list.ToMap(), *want);
    } else {
      EXPECT_EQ(err.Text(), want.error().Text());
    }
  }
}

// A map changed after its decoding, or decoded on another thread, and
// handed on with the same text is read again whole.
TEST(RequestHeadersIntoTest, AMapChangedOrFromAnotherThreadIsDecodedAgain) {
  const std::string a = R"({"Authorization":"Bearer aaaa.bbbb.cccc"})";
  const std::string b = R"({"Authorization":"Bearer dddd.eeee.ffff"})";
  const Header want = RequestHeaders(a).value();

  HeaderList changed;
  ASSERT_FALSE(RequestHeadersInto(a, changed));
  changed.Add("Authorization", "changed");
  changed.Add("X-More", "1");
  ASSERT_FALSE(RequestHeadersInto(a, changed));
  EXPECT_EQ(changed.ToMap(), want);

  // The list of a thread that read `b` is handed to one that read `a`.
  HeaderList from_other;
  std::thread([&] { ASSERT_FALSE(RequestHeadersInto(b, from_other)); }).join();
  std::thread([&] {
    HeaderList own;
    ASSERT_FALSE(RequestHeadersInto(a, own));
    ASSERT_FALSE(RequestHeadersInto(a, from_other));
    EXPECT_EQ(from_other.ToMap(), want);
  }).join();
}

// Generated header texts: names in mixed case, given again next to each
// other and apart, as scalars and lists (empty ones too), "jwt" both ways,
// empty values, numbers, null and bools, names with bytes a header name
// may not hold (0x00 escaped, 0x80, 0xff, a space), names past the stack's
// 64 bytes; 0, 1 and many members, and texts long enough to have their
// room counted first. Each is decoded into one list handed from text to
// text: it holds the general decoder's map, nothing of the text before, and
// every lookup (the names given, in other cases, and absent ones) finds
// what the map's lookup finds.
TEST(RequestHeadersIntoTest, GeneratedTextsAgreeWithTheGeneralDecodersMap) {
  uint64_t state = 0x9e3779b97f4a7c15u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::vector<std::string> names = {
      "authorization", "Authorization", "AUTHORIZATION", "jwt", "JWT", "Jwt", "x-trace-id", "X-Trace-ID",
      "cookie", "Cookie", "", "a", "A", "x y", "k\\u0000", "k\x80", "\xff", "x-real-ip", "X-Forwarded-For",
      "quorb-client-version", "x-" + std::string(62, 'a'), "X-" + std::string(63, 'A'), "x-" + std::string(100, 'b'),
  };
  const std::vector<std::string> values = {"\"v\"", "\"\"", "\"Bearer a.b.c\"", "\"Bearer Bearer x\"", "1", "-0.5",
                                           "1e21", "true", "false", "null", "\"\\u00e9\\\"\"", "\"a long value beyond the small string buffer\""};
  const auto member = [&](std::string& text) {
    text += "\"" + names[next() % names.size()] + "\":";
    switch (next() % 4) {
      case 0: {
        text += "[";
        const size_t n = next() % 4;
        for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + values[next() % values.size()];
        text += "]";
        break;
      }
      default:
        text += values[next() % values.size()];
    }
  };
  std::vector<std::string> texts;
  for (int t = 0; t < 400; ++t) {
    std::string text = "{";
    const size_t n = t % 10 == 0 ? 0 : t % 10 == 1 ? 1 : next() % 24;
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ",";
      member(text);
    }
    texts.push_back(text + "}");
  }
  for (int t = 0; t < 6; ++t) {
    std::string text = "{";
    for (size_t i = 0; text.size() < 70 * 1024; ++i) {
      if (i) text += ",";
      if (t % 2 == 0) {
        member(text);
      } else {
        text += "\"X-H" + std::to_string(i) + "\":\"v\"";
      }
    }
    texts.push_back(text + "}");
  }
  std::vector<std::string> lookups = names;
  for (const std::string& n : names) {
    std::string upper = n;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    lookups.push_back(upper);
  }
  lookups.insert(lookups.end(), {"k\x80", std::string("k\0", 2), "Content-Type", "x-absent", "X-H7", "x-h70000"});

  HeaderList list;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    const Header want = RequestHeaders(text).value();
    ASSERT_FALSE(RequestHeadersInto(text, list));
    EXPECT_EQ(list.ToMap(), want);
    EXPECT_EQ(list.empty(), want.empty());
    for (const std::string& name : lookups) EXPECT_EQ(list.Get(name), libs::base::HeaderGet(want, name)) << name;
    for (const auto& [name, ignored] : want) EXPECT_EQ(list.Get(name), libs::base::HeaderGet(want, name)) << name;
  }
}

// Headers of no more text than a list held before are read without
// allocating; the room counted for a long text is what it holds, for any
// shape (a header per member, one list, a name given again), within about
// the text's size in bytes beside what is held.
TEST(RequestHeadersIntoTest, KeptStorageAndCountedRoom) {
  const std::string big = R"({"Authorization":"Bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaa.bbbb.cccc","X-Forwarded-For":"10.1.2.3","x-list":["a","b","c"],"X-N":12})";
  const std::vector<std::string> smaller = {
      big, R"({"authorization":"Bearer dddd"})", "{}", "", R"({"a":[]})", "null",
      R"({"X-List":["x","y","z"],"jwt":"t","X-Forwarded-For":"10.1.2.4","Authorization":"Bearer ee"})"};
  HeaderList list;
  ASSERT_FALSE(RequestHeadersInto(big, list));
  for (const std::string& text : smaller) {
    const int64_t before = t_allocations;
    ASSERT_FALSE(RequestHeadersInto(text, list)) << text;
    EXPECT_EQ(t_allocations - before, 0) << text;
    EXPECT_EQ(list.ToMap(), RequestHeaders(text).value()) << text;
  }

  const auto repeat = [](std::string_view head, size_t n, const std::function<std::string(size_t)>& item,
                         std::string_view tail) {
    std::string text(head);
    for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + item(i);
    return text + std::string(tail);
  };
  const std::vector<std::string> shapes = {
      repeat("{", 20000, [](size_t i) { return "\"X-H" + std::to_string(i) + "\":\"v\""; }, "}"),
      repeat(R"({"Cookie":[)", 30000, [](size_t i) { return "\"c" + std::to_string(i % 1000) + "=v\""; }, "]}"),
      repeat(R"({"Cookie":[)", 50000, [](size_t) { return "1"; }, "]}"),
      repeat("{", 20000, [](size_t i) { return "\"Cookie\":\"c" + std::to_string(i % 1000) + "=v\""; }, "}"),
      repeat("{", 20000, [](size_t i) { return i % 2 ? "\"jwt\":\"t\"" : "\"jwt\":[\"u\"]"; }, "}"),
  };
  for (const std::string& text : shapes) {
    HeaderList fresh;
    ASSERT_FALSE(RequestHeadersInto(text, fresh)) << text.substr(0, 40);
    EXPECT_EQ(fresh.ToMap(), RequestHeaders(text).value()) << text.substr(0, 40);
    EXPECT_EQ(fresh.ValueRoom(), fresh.ValueCount()) << text.substr(0, 40);
    EXPECT_LE(fresh.RetainedBytes(), 6 * text.size()) << text.substr(0, 40);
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
