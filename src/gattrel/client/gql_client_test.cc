/*
 * Checks the client at two levels: the encoder, the decoder and the error texts are called
 * directly, then `GQLClient` runs against a loopback server that keeps the requests it received.
 * The direct tests compare whole strings, so a change in member order, escaping or line feeds
 * shows at once. The loopback tests cover what the direct ones cannot: the headers, the status and
 * the failure text of a real exchange. Each test builds its own inputs, so their order does not
 * matter.
 */
#include "gattrel/client/gql_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/loopback_server.h"

namespace quorb::gattrel::client {
namespace {

using testutil::HttpReply;
using testutil::LoopbackServer;
using testutil::ServerAction;

// A failed encoding is reported here but does not stop the test; the partial text is still
// returned, so the caller's comparison may fail as well.
std::string Encode(const GQLRequest& r) {
  std::string out;
  EXPECT_FALSE(EncodeRequest(r, out));
  return out;
}

TEST(EncodeRequestTest, WireForm) {
  // The writers need names: a `Variable` keeps just the address of its callable, so a lambda
  // written inside the array's initializer would be gone before the encoder ran it.
  const auto write_int = [](JsonWriter& w) { w.Int(-1); };
  const auto write_text = [](JsonWriter& w) { w.String("<a & b>\n\"q\""); };
  const auto write_record = [](JsonWriter& w) { w.BeginObject().Key("z").Int(1).Key("a").Int(2).EndObject(); };
  // The names are deliberately out of order: the output has instance_uuid, stats, version, while
  // the members of stats stay z, a as their writer gave them.
  const Variable vars[] = {{"version", write_int}, {"instance_uuid", write_text}, {"stats", write_record}};
  EXPECT_EQ(Encode({"Op", "query Op { a }", vars}),
            R"({"operationName":"Op","query":"query Op { a }","variables":{"instance_uuid":"\u003ca \u0026 b\u003e\n\"q\"","stats":{"z":1,"a":2},"version":-1}})"
            "\n");
  EXPECT_EQ(Encode({"", "{ a }", {}}), "{\"query\":\"{ a }\"}\n");
  EXPECT_EQ(Encode({"GatewayInfo", "\n\tquery GatewayInfo {\n\t}", {}}),
            "{\"operationName\":\"GatewayInfo\",\"query\":\"\\n\\tquery GatewayInfo {\\n\\t}\"}\n");
  const auto write_nan = [](JsonWriter& w) { w.Double(std::numeric_limits<double>::quiet_NaN()); };
  const Variable bad[] = {{"x", write_nan}};
  std::string out;
  EXPECT_EQ(EncodeRequest({"", "q", bad}, out).Text(), "json: unsupported value: NaN");
}

TEST(GQLErrorTest, Texts) {
  // Empty JSON text leaves the member unset. Other text must parse to the right kind, because the
  // result is used without a check.
  auto make = [](std::string message, std::string_view path_json, std::string_view ext_json) {
    auto e = std::make_shared<GQLError>();
    e->Message = std::move(message);
    if (!path_json.empty()) e->Path = libs::base::ParseJson(path_json)->AsArray();
    if (!ext_json.empty()) e->Extensions = libs::base::ParseJson(ext_json)->AsObject();
    return e;
  };
  struct Case {
    std::shared_ptr<GQLError> e;
    std::string want;
  };
  // The second case shows that the operation type is dropped when the path is empty; the fourth
  // shows that an operationName that is not text is ignored and that numbers in a path keep their
  // JSON form, 1e21 reading as 1e+21.
  const std::vector<Case> cases = {
      {make("denied", R"(["a",1])", R"({"operationName":"Op"})"), "Op: a.1: denied"},
      {make("denied", "[]", R"({"operationType":"query"})"), "denied"},
      {make("denied", R"(["users",0,"name"])", R"({"operationType":"query","operationName":"Q"})"),
       "Q: query.users.0.name: denied"},
      {make("m", R"([1.5,"x",1e21])", R"({"operationName":5})"), "1.5.x.1e+21: m"},
      {make("", "", ""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e->Error(), c.want);
  // The null entry in the middle adds a bare line feed, which is why two line feeds follow the
  // first text.
  GQLErrors list({cases[0].e, nullptr, cases[1].e});
  EXPECT_EQ(list.Text(), "Op: a.1: denied\n\ndenied\n");
  EXPECT_EQ(GQLErrors({}).Text(), "");
}

// What an answer body decodes into: the record's one member "v" (an
// integer), whether data was null, and the errors' text.
TEST(DecodeResponseTest, Bodies) {
  struct Case {
    std::string body;
    // When false, the failure text alone is checked and the members below are not compared.
    bool ok;
    std::optional<int64_t> v;
    bool data_null;
    std::optional<std::string> errors;  // text of the errors, when present
  };
  // An absent or null "errors" expects no value, an empty list expects empty text. Among the
  // refusals, 9223372036854775808 is one more than an int64 holds, and the last body nests 100000
  // arrays to pass the reader's bound.
  const std::vector<Case> cases = {
      {R"({"data":{"v":5}})", true, 5, false, std::nullopt},
      {R"({"DATA":{"V":6},"other":[1,2]})", true, 6, false, std::nullopt},
      {R"({"data":{"V":7,"v":8}})", true, 8, false, std::nullopt},  // exact name wins
      {R"({"data":null})", true, std::nullopt, true, std::nullopt},
      {R"({})", true, std::nullopt, false, std::nullopt},
      {"null", true, std::nullopt, false, std::nullopt},
      {R"({"data":{"v":1},"errors":[]})", true, 1, false, ""},
      {R"({"data":{"v":1},"errors":null})", true, 1, false, std::nullopt},
      {R"({"errors":[null]})", true, std::nullopt, false, "\n"},
      {R"({"data":null,"errors":[{"message":"denied","path":["a",1],"extensions":{"operationName":"Op"},"locations":[{"line":1,"column":2},null]}]})",
       true, std::nullopt, true, "Op: a.1: denied\n"},
      {R"({"Errors":[{"Message":"x"}],"extensions":{"k":1}})", true, std::nullopt, false, "x\n"},
      // Refused: not JSON, wrong kinds, numbers that are no int64.
      {"<html>oops</html>", false, std::nullopt, false, std::nullopt},
      {R"({"data":{"v":1})", false, std::nullopt, false, std::nullopt},
      {"[]", false, std::nullopt, false, std::nullopt},
      {R"({"data":[]})", false, std::nullopt, false, std::nullopt},
      {R"({"data":"x"})", false, std::nullopt, false, std::nullopt},
      {R"({"data":{"v":1.5}})", false, std::nullopt, false, std::nullopt},
      {R"({"data":{"v":"5"}})", false, std::nullopt, false, std::nullopt},
      {R"({"data":{"v":1e3}})", false, std::nullopt, false, std::nullopt},
      {R"({"data":{"v":9223372036854775808}})", false, std::nullopt, false, std::nullopt},
      {R"({"errors":{}})", false, std::nullopt, false, std::nullopt},
      {R"({"errors":[1]})", false, std::nullopt, false, std::nullopt},
      {R"({"errors":[{"message":1}]})", false, std::nullopt, false, std::nullopt},
      {R"({"errors":[{"locations":[{"line":1.5}]}]})", false, std::nullopt, false, std::nullopt},
      {R"({"errors":[{"path":"a"}]})", false, std::nullopt, false, std::nullopt},
      {R"({"extensions":[]})", false, std::nullopt, false, std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), false, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cut short because the deeply nested body is 200000 characters long.
    SCOPED_TRACE(c.body.substr(0, 80));
    std::optional<int64_t> v;
    GQLResponse resp;
    // The unusual status serves both outcomes: it must appear in the failure text, and it must not
    // keep a good body from decoding.
    Error err = DecodeResponse(c.body, 418, resp, [&](const JsonValue& data) -> Error {
      int64_t x = 0;
      if (Error e = DecodeInt64(data, "v", x)) return e;
      // `DecodeInt64` leaves `x` at 0 for an absent member, so presence is asked separately;
      // otherwise a missing "v" would look like a 0.
      if (data.FindFold("v")) v = x;
      return {};
    });
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "Code: 418. Invalid graphql response.");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(resp.DataNull, c.data_null);
    // Presence is compared before the text because an empty list also gives empty text, and the
    // text alone could not tell the two apart.
    EXPECT_EQ(resp.Errors.has_value(), c.errors.has_value());
    if (c.errors) {
      EXPECT_EQ(resp.ErrorsAsError().Text(), *c.errors);
    }
  }
}

// A 500 answer that holds GraphQL errors counts as a successful `Query`: the errors arrive in the
// response, and the decoder is not called because the body has no "data".
TEST(GQLClientTest, PostsTheBodyAndDecodesAnyStatus) {
  LoopbackServer server([](const auto&) {
    return ServerAction{ServerAction::kReply, HttpReply(500, R"({"errors":[{"message":"boom"}]})")};
  });
  GQLClient client(server.URL("/graphql"), NewServiceHttpClient("tok", "ver", std::chrono::milliseconds(2000)));
  GQLResponse resp;
  bool decoded = false;
  Error err = client.Query(*libs::context::Background(), {"", "{ a }", {}}, resp, [&](const JsonValue&) -> Error {
    decoded = true;
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(decoded);
  EXPECT_EQ(resp.Status, 500);
  EXPECT_EQ(resp.ErrorsAsError().Text(), "boom\n");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole head is compared, so an added, missing or reordered header fails the test. The
  // length 18 is the 17 characters of the JSON object plus its line feed.
  EXPECT_EQ(requests[0].head, "POST /graphql HTTP/1.1\r\n"
                              "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"
                              "Accept: application/json; charset=utf-8\r\n"
                              "Authorization: Bearer tok\r\n"
                              "Content-Type: application/json; charset=utf-8\r\n"
                              "Quorb-Client-Version: ver\r\n"
                              "Connection: close\r\n"
                              "Content-Length: 18\r\n"
                              "\r\n");
  EXPECT_EQ(requests[0].body, "{\"query\":\"{ a }\"}\n");
}

// The body repeats the token from the request header, so a failure text that quoted the answer
// would not match the expected one.
TEST(GQLClientTest, UndecodableAnswerNamesItsStatusOnly) {
  LoopbackServer server([](const auto&) {
    return ServerAction{ServerAction::kReply, HttpReply(200, "<html>Bearer tok</html>", "Content-Type: text/html\r\n")};
  });
  GQLClient client(server.URL("/graphql"), NewServiceHttpClient("tok", "ver", std::chrono::milliseconds(2000)));
  GQLResponse resp;
  Error err = client.Query(*libs::context::Background(), {"", "{ a }", {}}, resp,
                           [](const JsonValue&) -> Error { return {}; });
  EXPECT_EQ(err.Text(), "Code: 200. Invalid graphql response.");
}

}  // namespace
}  // namespace quorb::gattrel::client
