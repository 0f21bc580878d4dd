#include "testutil/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::testutil {
namespace {

TEST(LogTextTest, ReplaceTimeMembers) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"level":"info","message":"m"})", R"({"level":"info","message":"m"})"},
      {R"({"level":"info","time":"2024-05-01T10:11:12Z","message":"m"})", R"({"level":"info",<t>,"message":"m"})"},
      {R"({"time":""})", R"({<t>})"},
      {R"({"time":"a","x":{"time":"b"}})", R"({<t>,"x":{<t>}})"},
      // The member's text ends at the first quote, escaped or not.
      {R"({"time":"a\"b"})", R"({<t>b"})"},
      // No closing quote: the member stays, and so does a later one.
      {R"({"x":1,"time":"2024)", R"({"x":1,"time":"2024)"},
      {R"({"time":"a","time":"b)", R"({<t>,"time":"b)"},
      // Other spellings are not the member.
      {R"({"time": "a"})", R"({"time": "a"})"},
      {R"({"Time":"a"})", R"({"Time":"a"})"},
      {R"({"start_time":"a"})", R"({"start_time":"a"})"},
      {std::string("{\"time\":\"\n\0\"}", 13), "{<t>}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceTimeMembers(c.line, "<t>"), c.want) << c.line;
  }
  EXPECT_EQ(ReplaceTimeMembers(R"(a "time":"x" b)", ""), "a  b");
}

TEST(LogTextTest, EraseTimestamps) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"no time here", "no time here"},
      {"2024-05-01T10:11:12Z", ""},
      {"at 2024-05-01T10:11:12Z: m", "at : m"},
      {"2024-05-01T10:11:12+02:00 m", " m"},
      {"2024-05-01T10:11:12-0700|", "|"},
      {"a2024-05-01T1Zb", "ab"},
      {"2024-05-01T10:11:12Z2024-05-01T10:11:12Z", ""},
      // The digits before the date belong to the text, not to the stamp.
      {"12024-05-01T10:11:12Z", "1"},
      // Not a time stamp: a fraction, no zone, no clock, short fields, a
      // sign without digits, other separators.
      {"2024-05-01T10:11:12.5Z", "2024-05-01T10:11:12.5Z"},
      {"2024-05-01T10:11:12", "2024-05-01T10:11:12"},
      {"2024-05-01TZ", "2024-05-01TZ"},
      {"2024-5-01T10:11:12Z", "2024-5-01T10:11:12Z"},
      {"2024-05-01T10:11:12+", "2024-05-01T10:11:12+"},
      {"2024-05-01T10:11:12+x", "2024-05-01T10:11:12+x"},
      {"2024/05/01T10:11:12Z", "2024/05/01T10:11:12Z"},
      {"2024-05-01 10:11:12Z", "2024-05-01 10:11:12Z"},
      {"2024-05-0", "2024-05-0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EraseTimestamps(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quorb::testutil
