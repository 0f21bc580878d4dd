/*
 * Runs the storage client against a devplane child process over loopback HTTP. A test sets the
 * state or fault it needs, makes the call, then compares the record and the error, which can both
 * be present in one result. Some tests also compare the request body that the devplane recorded,
 * to pin down what the client sends.
 */
#include "storage_service/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/httplib/httplib.h"
#include "testutil/devplane_fixture.h"

namespace quorb::storage_service::client {
namespace {

using std::chrono::milliseconds;
using ::testing::MatchesRegex;

// Leaves the optional members unset, so the request's stat carries nothing but its count.
QueryDataStat CountOnly(int64_t count) {
  QueryDataStat stat;
  stat.Count = count;
  return stat;
}

class StorageClientTest : public testutil::DevplaneTest {
 protected:

  // The default token is one the devplane accepts; another, such as "wrong", is answered with
  // "unauthorized".
  static std::shared_ptr<Client> Make(std::string token = "storage-token") {
    return NewClient(gattrel::client::NewGQLClient(
        plane_->URL("/query"), gattrel::client::NewServiceHttpClient(token, "quorb : test", milliseconds(5000))));
  }
  // Takes the last recorded storage request as the newest. With none recorded it returns "", since
  // `back()` on an empty array is undefined.
  static std::string LastBody() {
    auto requests = plane_->Requests("storage");
    return requests.AsArray().empty() ? "" : requests.AsArray().back().Find("body")->AsString();
  }
};

TEST_F(StorageClientTest, ConfigURL) {
  auto r = Make()->ConfigURL(*libs::context::Background());
  ASSERT_FALSE(r.Err) << r.Err.Text();
  // ASSERT and not EXPECT: the lines below dereference both optionals, so the test has to stop
  // here when either is empty.
  ASSERT_TRUE(r.Response && r.Response->Config);
  EXPECT_THAT(r.Response->Config->Url,
              MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/storage/settings\\.json\\?X-Goog-Signature=[0-9a-f]{32}"));
  EXPECT_EQ(r.Response->Config->Label, "settings.json");
  // The whole text is compared, so member order and the closing newline count too. An operation
  // without variables sends no "variables" member at all.
  EXPECT_EQ(LastBody(), "{\"operationName\":\"ConfigURL\",\"query\":\"\\n\\tquery ConfigURL {\\n\\t\\tconfig "
                        "{\\n\\t\\t\\tUrl\\n\\t\\t\\tLabel\\n\\t\\t}\\n\\t}\"}\n");
}

TEST_F(StorageClientTest, MissingSettingsObjectComesWithItsError) {
  plane_->SetState("storage", R"({"configLabel":"missing"})");
  auto r = Make()->ConfigURL(*libs::context::Background());
  ASSERT_TRUE(r.Response.has_value());
  EXPECT_FALSE(r.Response->Config.has_value());
  EXPECT_EQ(r.Err.Text(), "storage: object doesn't exist\n");
}

TEST_F(StorageClientTest, QueryDataURLStatesTheUpload) {
  // The hash travels as a string: 14979300630753686009 is above the int64 maximum of
  // 9223372036854775807, and a JSON reader that uses doubles would round it.
  QueryDataStat stat{.Count = 250, .QueryDataSchemaHash = "14979300630753686009", .Type = "parquet",
                     .Compression = "gzip"};
  auto r = Make()->QueryDataURL(*libs::context::Background(), 77, stat);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  ASSERT_TRUE(r.Response && r.Response->QueryData);
  EXPECT_THAT(r.Response->QueryData->Label, MatchesRegex("77/[0-9a-f-]{36}\\.parquet"));
  EXPECT_EQ(LastBody(),
            "{\"operationName\":\"QueryDataURL\",\"query\":\"\\n\\tquery QueryDataURL($instance_id : Int64!, $stat : "
            "QueryDataStat!) {\\n\\t\\tqueryData(instanceID: $instance_id, stat: $stat) "
            "{\\n\\t\\t\\tUrl\\n\\t\\t\\tLabel\\n\\t\\t}\\n\\t}\",\"variables\":{\"instance_id\":77,\"stat\":{\"count\":"
            "250,\"queryDataSchemaHash\":\"14979300630753686009\",\"type\":\"parquet\",\"compression\":\"gzip\"}}}\n");
  // `auto` copies the array, because the value returned by `State` is gone once this statement
  // ends.
  auto signed_urls = plane_->State("storage").Find("signed")->AsArray();
  ASSERT_EQ(signed_urls.size(), 1u);
  EXPECT_EQ(signed_urls[0].Find("stat")->Find("compression")->AsString(), "gzip");

  // Optional members left out when absent.
  (void)Make()->QueryDataURL(*libs::context::Background(), 1, CountOnly(3));
  EXPECT_THAT(LastBody(), ::testing::HasSubstr(R"("variables":{"instance_id":1,"stat":{"count":3}}})"));
}

TEST_F(StorageClientTest, AnswersBesideTheData) {
  struct Case {
    // Members of a fault object without the outer braces; the loop adds those along with the route
    // and the operation.
    std::string fault;
    bool record;
    bool member;
    std::string err;  // "" with ok=false means no failure
    // Kept apart from `err` because an empty text does not prove success: the "empty" variant is a
    // failure whose text is "".
    bool failed;
  };
  // The last case answers with a number as Url. `DecodeSigned` then fails, and the caller gets an
  // error without a record although the HTTP status was 200.
  const std::vector<Case> cases = {
      {R"("kind":"dataNull")", false, false, "", false},
      {R"("kind":"fieldNull")", true, false, "", false},
      {R"("kind":"errors","variant":"besideData")", true, true, "partial\n", true},
      {R"("kind":"errors","variant":"empty")", true, true, "", true},
      {R"("kind":"upperKeys")", true, true, "", false},
      {R"("kind":"body","body":{"data":{"queryData":{"url":"u","label":"l"}}})", true, true, "", false},
      {R"("kind":"body","body":{"data":{"queryData":{"Url":5,"Label":"l"}}})", false, false,
       "Code: 200. Invalid graphql response.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    plane_->Fault(R"({"route":"storage","operation":"QueryDataURL",)" + c.fault + "}");
    auto r = Make()->QueryDataURL(*libs::context::Background(), 1, CountOnly(1));
    EXPECT_EQ(r.Response.has_value(), c.record);
    // The left side guards the right, so a missing record counts as a missing member.
    EXPECT_EQ(r.Response && r.Response->QueryData.has_value(), c.member);
    EXPECT_EQ(static_cast<bool>(r.Err), c.failed);
    EXPECT_EQ(r.Err.Text(), c.err);
  }
}

TEST_F(StorageClientTest, UnauthorizedAndNetworkFailures) {
  auto r = Make("wrong")->ConfigURL(*libs::context::Background());
  EXPECT_EQ(r.Err.Text(), "unauthorized\n");
  // A broken connection has to be told apart from a refusal by the service, hence the check with
  // `IsNetworkError` and not on the text.
  plane_->Fault(R"({"route":"storage","kind":"reset"})");
  auto reset = Make()->ConfigURL(*libs::context::Background());
  EXPECT_FALSE(reset.Response.has_value());
  EXPECT_TRUE(libs::httplib::IsNetworkError(reset.Err)) << reset.Err.Text();
}

}  // namespace
}  // namespace quorb::storage_service::client
