#include "agent_service/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/httplib/httplib.h"
#include "testutil/devplane_fixture.h"

namespace quorb::agent_service::client {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The lower-case spelling matters: the same text is expected in the request bodies below, and the
// service refuses upper-case digits.
const libs::uuid::Uuid kInstance = *libs::uuid::Parse("0e3a5b1c-1111-4222-8333-44445555666f");

class AgentClientTest : public testutil::DevplaneTest {
 protected:

  static std::shared_ptr<Client> Make(milliseconds timeout = milliseconds(5000), std::string token = "agent-token",
                                      std::string url = "") {
    if (url.empty()) url = plane_->URL("/agent/query");
    return NewClient(gattrel::client::NewGQLClient(
        url, gattrel::client::NewServiceHttpClient(token, "quorb : test : 2024-01-01 : abcdef0", timeout)));
  }

  // Takes the newest request recorded for the route, so it must be read before the test sends
  // another. With nothing recorded it gives an empty string, which fails a comparison instead of
  // crashing.
  static std::string LastBody(std::string_view route = "agent") {
    auto requests = plane_->Requests(route);
    if (requests.AsArray().empty()) return "";
    return requests.AsArray().back().Find("body")->AsString();
  }

};

// A heartbeat's outcome in one line: the record (or "none") and the
// failure text (or "ok").
std::string Outcome(const Result<SidecarUpdateResponse>& r) {
  std::string out;
  // "none" means there is no response record at all (null data or a failed call); "empty" means
  // there was a data object but its `sidecarUpdate` was null or absent.
  if (!r.Response) {
    out = "none";
  } else if (!r.Response->SidecarUpdate) {
    out = "empty";
  } else {
    out = "v=" + std::to_string(r.Response->SidecarUpdate->Version) +
          " id=" + std::to_string(r.Response->SidecarUpdate->InstanceId);
  }
  // The choice is made on the failure itself, not on its text: an empty "errors" list is a failure
  // with no text and gives "v=4 id=2 | ", which stays distinct from "v=4 id=2 | ok".
  return out + " | " + (r.Err ? r.Err.Text() : "ok");
}

TEST_F(AgentClientTest, HeartbeatBytesAreWhatTheAgentServiceExecutes) {
  // 9007199254740991 is 2^53 - 1, the end of the range in which a double holds each integer
  // exactly.
  plane_->SetState("agent", R"({"version":42,"instanceId":9007199254740991})");
  auto r = Make()->SidecarUpdate(*libs::context::Background(), -1, kInstance,
                                 {.Total = 10, .Error = 1, .Blocked = 2, .Modified = 0, .Skipped = 1});
  EXPECT_EQ(Outcome(r), "v=42 id=9007199254740991 | ok");
  // The whole body is compared, final newline included. Variables are written in name order
  // (instance_uuid, stats, version), while the members of stats keep the order of the struct.
  EXPECT_EQ(LastBody(),
            "{\"operationName\":\"SidecarUpdate\",\"query\":\"\\n\\tmutation SidecarUpdate($version : Int64!, "
            "$instance_uuid : UUID!, $stats : ServiceInstanceRequestsStats) {\\n\\t\\tsidecarUpdate(version: "
            "$version, instanceUUID: $instance_uuid, stats: $stats) {\\n\\t\\t\\tversion\\n\\t\\t\\tinstanceId\\n\\t\\t}"
            "\\n\\t}\",\"variables\":{\"instance_uuid\":\"0e3a5b1c-1111-4222-8333-44445555666f\",\"stats\":{\"total\":10,"
            "\"error\":1,\"blocked\":2,\"modified\":0,\"skipped\":1},\"version\":-1}}\n");
  auto heartbeats = plane_->State("agent").Find("heartbeats")->AsArray();
  // One call must leave one heartbeat, so a request sent twice would show here.
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0].Find("stats")->Find("skipped")->AsNumber(), 1);
  EXPECT_EQ(heartbeats[0].Find("version")->AsNumber(), -1);

  // Without Skipped the member is left out.
  auto r2 = Make()->SidecarUpdate(*libs::context::Background(), 3, kInstance, {.Total = 1, .Skipped = std::nullopt});
  EXPECT_EQ(Outcome(r2), "v=42 id=9007199254740991 | ok");
  // Counters that are zero are still written; only the absent optional disappears.
  EXPECT_THAT(LastBody(), HasSubstr(R"("stats":{"total":1,"error":0,"blocked":0,"modified":0},"version":3)"));
}

TEST_F(AgentClientTest, HeadersCarryTokenAndVersion) {
  (void)Make()->GatewayInfo(*libs::context::Background());
  auto req = plane_->Requests("agent").AsArray().at(0);
  std::vector<std::string> headers;
  // A recorded header is a pair of name and value. Joining them in the recorded order lets the
  // matcher below check order as well as content.
  for (const auto& h : req.Find("headers")->AsArray()) {
    headers.push_back(h.AsArray()[0].AsString() + ": " + h.AsArray()[1].AsString());
  }
  // `ElementsAre` also fails on an extra or missing header. Only the port and the body length
  // vary, so those two are matched by prefix.
  EXPECT_THAT(headers, ::testing::ElementsAre(StartsWith("Host: 127.0.0.1:"),
                                              "Accept: application/json; charset=utf-8",
                                              "Authorization: Bearer agent-token",
                                              "Content-Type: application/json; charset=utf-8",
                                              "Quorb-Client-Version: quorb : test : 2024-01-01 : abcdef0",
                                              "Connection: close", StartsWith("Content-Length: ")));
}

TEST_F(AgentClientTest, GatewayInfoSendsNoVariablesAndReadsServices) {
  plane_->SetState("agent", R"({"gatewayInfo":{"composedSchema":"type Query { a: Int }",
      "services":[{"name":"users","label":"v1","url":"http://users.invalid/graphql","token":"t1"},
                  {"name":"b","label":"","url":"","token":""}]}})");
  auto r = Make()->GatewayInfo(*libs::context::Background());
  ASSERT_FALSE(r.Err) << r.Err.Text();
  // Checks each optional from the outside in, since the lines below dereference all three.
  ASSERT_TRUE(r.Response && r.Response->GatewayInfo && r.Response->GatewayInfo->Services);
  EXPECT_EQ(r.Response->GatewayInfo->ComposedSchema, "type Query { a: Int }");
  const auto& services = *r.Response->GatewayInfo->Services;
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].Name, "users");
  EXPECT_EQ(services[0].Url, "http://users.invalid/graphql");
  EXPECT_EQ(services[0].Token, "t1");
  // The body ends right after the query: an operation without variables leaves the "variables"
  // member out instead of sending an empty object.
  EXPECT_EQ(LastBody(), "{\"operationName\":\"GatewayInfo\",\"query\":\"\\n\\tquery GatewayInfo {\\n\\t\\tgatewayInfo "
                        "{\\n\\t\\t\\tcomposedSchema\\n\\t\\t\\tservices {\\n\\t\\t\\t\\tname\\n\\t\\t\\t\\tlabel\\n\\t\\t\\t"
                        "\\turl\\n\\t\\t\\t\\ttoken\\n\\t\\t\\t}\\n\\t\\t}\\n\\t}\"}\n");

  // A null list must stay distinguishable from an empty one, so `Services` is none here and not a
  // vector of size 0.
  plane_->SetState("agent", R"({"gatewayInfo":{"composedSchema":"s","services":null}})");
  auto none = Make()->GatewayInfo(*libs::context::Background());
  ASSERT_TRUE(none.Response && none.Response->GatewayInfo);
  EXPECT_FALSE(none.Response->GatewayInfo->Services.has_value());
}

TEST_F(AgentClientTest, SchemaUploadAndErrorReport) {
  plane_->SetState("agent", R"({"schemaInfo":{"id":5,"hash":null,"version":3}})");
  // Holds a newline, quotes, angle brackets and an ampersand, the characters whose escaping is
  // checked below.
  const std::string schema = "type Query {\n  \"<desc> & more\" a: Int\n}\n";
  auto added = Make()->SidecarAddSchema(*libs::context::Background(), schema);
  ASSERT_FALSE(added.Err) << added.Err.Text();
  ASSERT_TRUE(added.Response && added.Response->SidecarAddSchema);
  EXPECT_EQ(added.Response->SidecarAddSchema->Id, 5);
  EXPECT_FALSE(added.Response->SidecarAddSchema->Hash.has_value());
  EXPECT_EQ(added.Response->SidecarAddSchema->Version, 3);
  EXPECT_THAT(LastBody(), HasSubstr(R"("variables":{"schemaStr":"type Query {\n  \"\u003cdesc\u003e \u0026 more\" a: Int\n}\n"}})"));
  EXPECT_EQ(plane_->State("agent").Find("schemas")->AsArray().at(0).AsString(), schema);

  auto reported = Make()->SidecarInstanceReportError(*libs::context::Background(), kInstance, {"schema failed: x"});
  ASSERT_FALSE(reported.Err) << reported.Err.Text();
  EXPECT_TRUE(reported.Response && reported.Response->SidecarInstanceReportError);
  // Name order again: the two names share "instance_", and "report" sorts before "uuid".
  EXPECT_THAT(LastBody(), HasSubstr(R"("variables":{"instance_report":{"error":"schema failed: x"},"instance_uuid":"0e3a5b1c-1111-4222-8333-44445555666f"}})"));
  auto reports = plane_->State("agent").Find("reports")->AsArray();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Find("error")->AsString(), "schema failed: x");
}

TEST_F(AgentClientTest, WrongTokenIsTheServiceAnswer) {
  auto r = Make(milliseconds(5000), "other")->SidecarUpdate(*libs::context::Background(), 1, kInstance, {});
  // A refused token comes back as a GraphQL answer, not as a transport failure: the response
  // record exists, its inner record is none, and the service's message stands beside it.
  EXPECT_EQ(Outcome(r), "empty | unauthorized\n");
}

// Each scripted fault of the agent service, what a heartbeat makes of it
// and how long it takes. Time-outs run under 300 ms.
TEST_F(AgentClientTest, FaultsOfTheService) {
  // The ordinary answer for the whole table: "v=4 id=2" in a case means that this answer was read
  // in spite of the fault.
  plane_->SetState("agent", R"({"version":4,"instanceId":2})");
  struct Case {
    std::string fault;  // JSON object without route; empty: none
    std::string want;   // Outcome(), a prefix when it ends in "*"
    // Set only for transport failures. GraphQL errors and answers that do not decode carry no
    // kind, so those cases leave it empty.
    std::optional<libs::httplib::FailureKind> kind;
  };
  using K = libs::httplib::FailureKind;
  const std::string url = plane_->URL("/agent/query");
  // The body decides before the status does: a 500 with a good answer is a success, while a body
  // that does not decode fails with the status in its text, as with 502 or 200. A version of 1.5
  // counts as undecodable because the field is an integer. The redirect is not followed, so its
  // own 307 answer is what gets decoded. The last five cases break the transfer itself and name
  // the URL.
  const std::vector<Case> cases = {
      {R"("kind":"dataNull")", "none | ok", {}},
      {R"("kind":"fieldNull")", "empty | ok", {}},
      {R"("kind":"errors","variant":"empty")", "v=4 id=2 | ", {}},
      {R"("kind":"errors","variant":"null")", "v=4 id=2 | \n", {}},
      {R"("kind":"errors","variant":"pathExt")", "none | Op: a.1: denied\n", {}},
      {R"("kind":"errors","variant":"besideData")", "v=4 id=2 | partial\n", {}},
      {R"("kind":"upperKeys")", "v=4 id=2 | ok", {}},
      {R"("kind":"html")", "v=4 id=2 | ok", {}},
      {R"("kind":"chunked")", "v=4 id=2 | ok", {}},
      {R"("kind":"delay","ms":100)", "v=4 id=2 | ok", {}},
      {R"("kind":"drip","ms":2,"size":8)", "v=4 id=2 | ok", {}},
      {R"("kind":"status","status":500)", "v=4 id=2 | ok", {}},
      {R"("kind":"status","status":502,"body":"<html>bad gateway</html>")", "none | Code: 502. Invalid graphql response.", {}},
      {R"("kind":"garbage","variant":"html")", "none | Code: 200. Invalid graphql response.", {}},
      {R"("kind":"garbage","variant":"cutJson")", "none | Code: 200. Invalid graphql response.", {}},
      {R"("kind":"garbage","variant":"emptyArray")", "none | Code: 200. Invalid graphql response.", {}},
      {R"("kind":"garbage","variant":"wrongKinds")", "none | Code: 200. Invalid graphql response.", {}},
      {R"("kind":"garbage","variant":"deep")", "none | Code: 200. Invalid graphql response.", {}},
      {R"("kind":"body","body":{"data":{"sidecarUpdate":{"version":1.5,"instanceId":1}}})", "none | Code: 200. Invalid graphql response.", {}},
      {R"("kind":"redirect")", "none | Code: 307. Invalid graphql response.", {}},
      {R"("kind":"drop")", "none | Post \"" + url + "\": Empty reply from server", K::kNetwork},
      {R"("kind":"reset")", "none | Post \"" + url + "\": Recv failure: Connection reset by peer", K::kNetwork},
      {R"("kind":"resetMidBody")", "none | Post \"" + url + "\": *", K::kNetwork},
      {R"("kind":"short")", "none | Post \"" + url + "\": transfer closed with 10 bytes remaining to read", K::kNetwork},
      {R"("kind":"hang")", "none | Post \"" + url + "\": Operation timed out after *", K::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Completes the object: "kind":"dataNull" becomes {"route":"agent","kind":"dataNull"}.
    plane_->Fault(R"({"route":"agent",)" + c.fault + "}");
    // Only the hanging case runs into the time-out, so it alone gets the short 300 ms one; its
    // lower bound of 250 ms leaves 50 ms of slack.
    const bool hang = c.kind == K::kTimeout;
    const auto start = libs::context::Clock::now();
    auto r = Make(hang ? milliseconds(300) : milliseconds(5000))
                 ->SidecarUpdate(*libs::context::Background(), 1, kInstance, {});
    const auto took = libs::context::Clock::now() - start;
    // Time-outs end at the client's time-out; everything else well before
    // its 5 s.
    EXPECT_GE(took, hang ? milliseconds(250) : milliseconds(0));
    EXPECT_LT(took, milliseconds(3000));
    // A trailing star marks text that varies from run to run, such as the elapsed time; the star
    // is cut off and the rest must be a prefix.
    if (c.want.ends_with("*")) {
      EXPECT_THAT(Outcome(r), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(Outcome(r), c.want);
    }
    EXPECT_EQ(libs::httplib::KindOf(r.Err), c.kind) << r.Err.Text();
    // The service token must not leak into failure texts, which may end up in logs.
    EXPECT_EQ(r.Err.Text().find("agent-token"), std::string::npos);
  }
  EXPECT_TRUE(plane_->AdminJson("GET", "/_admin/state").Find("thiefHits")->AsArray().empty());
  plane_->Reset();  // closes the hung answer

  // Nothing listens on this port, so the connection itself fails: no record, and a network
  // failure.
  auto refused = Make(milliseconds(300), "agent-token",
                      "http://127.0.0.1:" + std::to_string(plane_->ClosedPort()) + "/agent/query")
                     ->SidecarUpdate(*libs::context::Background(), 1, kInstance, {});
  EXPECT_FALSE(refused.Response.has_value());
  EXPECT_TRUE(libs::httplib::IsNetworkError(refused.Err)) << refused.Err.Text();
}

// The stand-in is a strict judge: what differs from the fixed documents
// and the service's types is refused, so the tests above prove the bytes.
TEST_F(AgentClientTest, TheServiceRefusesChangedDocumentsAndTypes) {
  namespace gql = gattrel::client;
  using gql::JsonWriter;
  // `Client` sends only its fixed documents, so this test calls `QueryRecord` directly to vary one
  // part of the request at a time.
  auto client = gql::NewGQLClient(plane_->URL("/agent/query"),
                                  gql::NewServiceHttpClient("agent-token", "v", milliseconds(5000)));
  const auto send = [&](std::string_view name, std::string_view document, std::span<const gql::Variable> vars) {
    auto r = gql::QueryRecord<SidecarUpdateResponse>(*client, *libs::context::Background(), {name, document, vars},
                                                     DecodeSidecarUpdate);
    return r.Err.Text();
  };
  std::string changed(kSidecarUpdateDocument);
  // Changes one letter. The first match is the selected field, because the earlier argument is
  // spelled instanceUUID; both names have 10 characters.
  changed.replace(changed.find("instanceId"), 10, "instanceID");
  const auto uuid_upper = [](JsonWriter& w) { w.String("0E3A5B1C-1111-4222-8333-44445555666F"); };
  const auto uuid = [](JsonWriter& w) { w.String("0e3a5b1c-1111-4222-8333-44445555666f"); };
  const auto version_text = [](JsonWriter& w) { w.String("1"); };
  const auto version = [](JsonWriter& w) { w.Int(1); };
  // Leaves out stats, which the document declares as nullable, so the request is still valid.
  const gql::Variable good[] = {{"version", version}, {"instance_uuid", uuid}};
  const gql::Variable upper[] = {{"version", version}, {"instance_uuid", uuid_upper}};
  const gql::Variable text[] = {{"version", version_text}, {"instance_uuid", uuid}};
  // Uses the argument's name where the document declares the variable as instance_uuid.
  const gql::Variable renamed[] = {{"version", version}, {"instanceUUID", uuid}};
  // The control case: it must pass, so that the refusals below can be put down to the one thing
  // each changes.
  EXPECT_EQ(send("SidecarUpdate", kSidecarUpdateDocument, good), "");
  EXPECT_EQ(send("SidecarUpdate", changed, good), "unexpected document for operation \"SidecarUpdate\"\n");
  EXPECT_THAT(send("SidecarUpdate", kSidecarUpdateDocument, upper),
              HasSubstr("UUID cannot represent \"0E3A5B1C-1111-4222-8333-44445555666F\""));
  EXPECT_THAT(send("SidecarUpdate", kSidecarUpdateDocument, text), HasSubstr("Int64 cannot represent \"1\""));
  EXPECT_THAT(send("SidecarUpdate", kSidecarUpdateDocument, renamed),
              HasSubstr("Variable \"$instance_uuid\" of required type \"UUID!\" was not provided."));
}

TEST(OnSidecarUpdateTest, DataDecoding) {
  auto ok = UnmarshalOnSidecarUpdate(R"({"onSidecarUpdate":{"version":3,"serviceID":4,"instanceId":5}})");
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->OnSidecarUpdate.has_value());
  EXPECT_EQ(ok->OnSidecarUpdate->Version, 3);
  EXPECT_EQ(ok->OnSidecarUpdate->ServiceID, 4);
  EXPECT_EQ(ok->OnSidecarUpdate->InstanceId, 5);
  // A null field is a valid update without a record, not a decoding failure.
  auto empty = UnmarshalOnSidecarUpdate(R"({"onSidecarUpdate":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->OnSidecarUpdate.has_value());
  // In turn: cut-off JSON, a value that is not an object, a version of the wrong kind, and a bare
  // word that only starts like null.
  for (std::string_view bad : {"{", "[]", R"({"onSidecarUpdate":{"version":"3"}})", "nope"}) {
    EXPECT_FALSE(UnmarshalOnSidecarUpdate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorb::agent_service::client
