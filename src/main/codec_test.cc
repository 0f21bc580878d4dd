/*
 * Pins the exact bytes of the boundary's JSON documents and the rules for copying buffers out and
 * reading them in. Other tests build their expected errors with RetError itself, so its format is
 * fixed here.
 */
#include "main/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quorb::main {
namespace {

using ::testing::HasSubstr;

TEST(RetErrorTest, ExactDocument) {
  EXPECT_EQ(RetError("instance handle not found"),
            R"({"errors":[{"message":"instance handle not found"}],"status":"BLOCKED"})");
  EXPECT_EQ(RetError("a \"b\"\n<c>"),
            R"({"errors":[{"message":"a \"b\"\n\u003cc\u003e"}],"status":"BLOCKED"})");
}

TEST(EncodeGatewayInfoTest, ServicesInOrderWithFixedMembers) {
  EXPECT_EQ(EncodeGatewayInfo({{"users", "v1", "http://u", "t1"}, {"b", "", "", ""}}).value(),
            R"([{"name":"users","label":"v1","url":"http://u","token":"t1"},)"
            R"({"name":"b","label":"","url":"","token":""}])");
}

TEST(BuffersTest, OutputsAndInputs) {
  void* out = nullptr;
  // Starts at a value no write produces, so a length left unset would be noticed.
  int64_t len = -1;
  WriteBytes("abc", &out, &len);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
  std::free(out);

  out = nullptr;
  WriteText("xy", &out, &len);
  // Two, not three: the terminating zero is not counted.
  EXPECT_EQ(len, 2);
  EXPECT_STREQ(static_cast<char*>(out), "xy");
  std::free(out);

  // An empty byte output is still a buffer the host can free.
  out = nullptr;
  WriteBytes("", &out, &len);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(len, 0);
  std::free(out);

  WriteBytes("abc", nullptr, &len);  // no slot: nothing written, nothing leaked

  // The given length decides, not the terminator: two of the three bytes are seen.
  EXPECT_EQ(InputBytes("abc", 2, "request").value(), "ab");
  EXPECT_EQ(InputBytes(nullptr, 0, "request").value(), "");
  EXPECT_EQ(InputBytes("abc", -1, "request").error().Text(), "invalid request length -1");
  EXPECT_EQ(InputBytes(nullptr, 5, "header").error().Text(), "invalid header buffer: null pointer with length 5");
}

}  // namespace
}  // namespace quorb::main
