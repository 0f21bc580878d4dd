/*
 * Checks how the exports' worker functions answer bad calls: failed creation, handles that are
 * absent or of the wrong kind, malformed buffers, and the version text. No engine is built; the
 * calls stop at a check before one would be needed. The fixture puts an instance record and a
 * request record into the handle table, so a test can pass one where the other belongs. Failures
 * of creation are read from the last error, those of requests and responses from the host's output
 * pair.
 */
#include "main/boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main/codec.h"
#include "main/handles.h"
#include "main/last_error.h"

namespace quorb::main {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One output pair of the host, set to null and 0 as the host does.
struct Pair {
  void* ptr = nullptr;
  int64_t len = 0;
  // Reads by the counted length rather than up to a zero, so a wrong length shows up as a
  // mismatch.
  std::string Text() const { return ptr ? std::string(static_cast<char*>(ptr), static_cast<size_t>(len)) : ""; }
  // The library fills the pair with malloc'ed memory; freeing a pair still at null does nothing.
  ~Pair() { std::free(ptr); }
};

std::string Doc(std::string_view message) { return RetError(message); }

TEST(CreateTest, FailuresLeaveTheirTextForCheckLastError) {
  EXPECT_EQ(Create(nullptr), 0u);
  EXPECT_EQ(LastError(), "error, config cannot be nil");

  // Value-initialised, so the token slot is null and creation stops before it loads any
  // configuration.
  quorb_create_config record{};
  EXPECT_EQ(Create(&record), 0u);
  EXPECT_EQ(LastError(), "error, token cannot be empty");

  // A non-null token passes the null check and is refused only when its claims are parsed, after
  // the configuration and the counts.
  record.service_token = "";
  EXPECT_EQ(Create(&record), 0u);
  EXPECT_THAT(LastError(), StartsWith("error, token contains an invalid number of segments"));

  // Loading the configuration fails on this value first, so the token below is never parsed.
  setenv("QUORB_UPLOAD_MAX_TRIES", "many", 1);
  record.service_token = "a.b.c";
  EXPECT_EQ(Create(&record), 0u);
  // The environment belongs to the whole process; left set, the variable would make later
  // creations fail too.
  unsetenv("QUORB_UPLOAD_MAX_TRIES");
  EXPECT_THAT(LastError(), StartsWith("error, QUORB_UPLOAD_MAX_TRIES="));

  // Reading the error does not clear it: the copy is compared with the text still stored.
  char* text = CheckLastError();
  EXPECT_EQ(std::string(text), LastError());
  std::free(text);
}

class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = NewHandle(std::make_unique<Handle>());
    // A null record is enough here, since the tests need only the kind of the entry.
    request_ = NewHandle(std::shared_ptr<sidecar::RequestData>());
  }
  void TearDown() override {
    DisposeHandle(instance_);
    DisposeHandle(request_);
  }
  uint64_t instance_ = 0;
  uint64_t request_ = 0;
};

TEST_F(BoundaryTest, ProcessRequestRefusesBadInputWithAnErrorDocument) {
  const std::string query = "{ a }";
  struct Case {
    uint64_t instance;
    const void* headers;
    int64_t headers_len;
    const void* request;
    int64_t request_len;
    std::string want;
  };
  const std::string bad_headers = "[1]";
  // Nine bytes, cut off after the colon, hence offset 9 in the expected message.
  const std::string bad_json = "{\"query\":";
  // The rows follow the order of the checks: instance, headers, request. "{ a }" is not JSON, yet
  // the header rows report the header, so the headers are judged first.
  const Case cases[] = {
      {999999999, nullptr, 0, query.data(), 5, Doc("instance handle not found")},
      {request_, nullptr, 0, query.data(), 5, Doc("invalid instance handle")},
      {instance_, nullptr, -1, query.data(), 5, Doc("invalid header length -1")},
      {instance_, nullptr, 4, query.data(), 5, Doc("invalid header buffer: null pointer with length 4")},
      {instance_, bad_headers.data(), 3, query.data(), 5,
       Doc("json: cannot unmarshal array into an object")},
      {instance_, nullptr, 0, query.data(), -5, Doc("invalid request length -5")},
      {instance_, nullptr, 0, nullptr, 5, Doc("invalid request buffer: null pointer with length 5")},
      {instance_, nullptr, 0, bad_json.data(), static_cast<int64_t>(bad_json.size()),
       Doc("json: unexpected end of JSON input at offset 9")},
  };
  for (const Case& c : cases) {
    Pair out1, out2;
    EXPECT_EQ(ProcessRequest(c.instance, c.headers, c.headers_len, c.request, c.request_len, &out1.ptr, &out1.len,
                             &out2.ptr, &out2.len),
              0u);
    EXPECT_EQ(out1.Text(), c.want);
    // The text output carries a terminating zero after the counted bytes.
    ASSERT_NE(out1.ptr, nullptr);
    EXPECT_EQ(static_cast<char*>(out1.ptr)[out1.len], '\0');
    EXPECT_EQ(out2.ptr, nullptr);
    EXPECT_EQ(out2.len, 0);
  }
}

TEST_F(BoundaryTest, ProcessResponseLooksUpBothHandles) {
  const std::string body = "{}";
  struct Case {
    uint64_t instance, request;
    std::string want;
  };
  // The instance is looked up before the request: with the request handle in both places, the
  // instance is what gets reported.
  const Case cases[] = {
      {0, request_, Doc("instance handle not found")},
      {request_, request_, Doc("invalid instance handle")},
      {instance_, 0, Doc("request handle not found")},
      {instance_, instance_, Doc("invalid context handle")},
  };
  for (const Case& c : cases) {
    Pair out;
    ProcessResponse(c.instance, c.request, body.data(), 2, &out.ptr, &out.len);
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST_F(BoundaryTest, UpdateSchemaAndGatewayInfoWithBadHandles) {
  EXPECT_EQ(UpdateSchema(request_, "type Query { a: Int }", 21), 0);
  EXPECT_EQ(UpdateSchema(0, "type Query { a: Int }", 21), 0);
  // One pair serves both calls because neither may write to it.
  Pair out;
  GatewayInfo(request_, &out.ptr, &out.len);
  // Larger than 32 bits can hold, and no entry has it.
  GatewayInfo(12345678901, &out.ptr, &out.len);
  EXPECT_EQ(out.ptr, nullptr);
  EXPECT_EQ(out.len, 0);
}

TEST(VersionExportTest, VersionDocument) {
  char* v = GetVersion();
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(std::string(v), StartsWith("{ \"name\": \""));
  EXPECT_THAT(std::string(v), HasSubstr("\", \"commit\": \""));
  std::free(v);
}

}  // namespace
}  // namespace quorb::main
