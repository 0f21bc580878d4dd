#include <gtest/gtest.h>

#include "libs/base/hash.h"
#include "libs/base/header.h"

namespace quorb::libs::base {
namespace {

TEST(HashStringTest, XxHash64Decimal) {
  EXPECT_EQ(HashString(""), "17241709254077376921");  // 0xef46db3751d8e999
  EXPECT_EQ(HashString("a"), "15154266338359012955");  // 0xd24ec4f1a98c6e5b
  EXPECT_EQ(HashString("type Query { a: Int }"), HashString("type Query { a: Int }"));
  EXPECT_NE(HashString("a"), HashString("b"));
}

TEST(HeaderTest, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"authorization", "Authorization"},
      {"jwt", "Jwt"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y-1z", "X_y-1z"},
      {"user.profile", "User.profile"},
      // Bytes not allowed in a header name leave the key as it is.
      {"bad key", "bad key"},
      {"x:y", "x:y"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << "input: " << c.in;
  }
}

TEST(HeaderTest, LookupIgnoresCase) {
  Header h;
  h[CanonicalHeaderKey("authorization")] = {"Bearer t1", "Bearer t2"};
  h["Empty"] = {};
  EXPECT_EQ(HeaderGet(h, "AUTHORIZATION"), "Bearer t1");
  EXPECT_EQ(HeaderValues(h, "Authorization").size(), 2u);
  EXPECT_EQ(HeaderGet(h, "missing"), "");
  EXPECT_TRUE(HeaderValues(h, "missing").empty());
  EXPECT_EQ(HeaderGet(h, "empty"), "");
  // Names of any length, and names kept as they are.
  const std::string long_name = "x-" + std::string(100, 'a');
  h[CanonicalHeaderKey(long_name)] = {"long"};
  h["bad key"] = {"kept"};
  for (const std::string& name : {"x-" + std::string(62, 'a'), "X-" + std::string(63, 'A'), long_name}) {
    h[CanonicalHeaderKey(name)] = {name};
    EXPECT_EQ(HeaderGet(h, name), name);
  }
  EXPECT_EQ(HeaderGet(h, "X-" + std::string(100, 'A')), long_name);
  EXPECT_EQ(HeaderGet(h, "bad key"), "kept");
  EXPECT_EQ(HeaderGet(h, "Bad key"), "");
}

}  // namespace
}  // namespace quorb::libs::base
