/*
 * Checks frame writing and reading, the start payload, and the sorting of payloads into data or
 * failure. The tests are tables of literal JSON, mostly compared byte for byte, because the
 * payload and data are passed on as raw text. Frames and payloads are tested separately, so a
 * payload row here never goes through a frame.
 */
#include "gattrel/subscription/message.h"

#include <gtest/gtest.h>

namespace quorb::gattrel::subscription {
namespace {

TEST(OperationMessageTest, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  struct Case {
    OperationMessage m;
    std::string want;
  } cases[] = {
      {{"", "connection_init", ""}, R"({"type":"connection_init"})"},
      {{"", "connection_init", R"({"a":1})"}, R"({"type":"connection_init","payload":{"a":1}})"},
      {{"6f1c", "stop", ""}, R"({"id":"6f1c","type":"stop"})"},
      {{"x", "start", R"({"query":"q"})"}, R"({"id":"x","type":"start","payload":{"query":"q"}})"},
      {{"", "connection_terminate", ""}, R"({"type":"connection_terminate"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.String(), c.want);
}

// The last row combines three edge cases: blanks around the object, an escaped id that must be
// decoded to `ab`, and a string payload that must keep its quotes.
TEST(OperationMessageTest, ReadsMembersInAnyOrderWithNulls) {
  struct Case {
    std::string text;
    std::string id, type, payload;
  } cases[] = {
      {R"({"payload":{"data":1},"type":"data","id":"ab"})", "ab", "data", R"({"data":1})"},
      {R"({"id":null,"type":"ka","payload":null})", "", "ka", ""},
      {R"({"type":"connection_ack"})", "", "connection_ack", ""},
      {R"( {"type":"error","id":"a\u0062","payload":"oops"} )", "ab", "error", R"("oops")"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().Text();
    EXPECT_EQ(m->id, c.id) << c.text;
    EXPECT_EQ(m->type, c.type) << c.text;
    EXPECT_EQ(m->payload, c.payload) << c.text;
  }
}

TEST(OperationMessageTest, RefusesFramesThatAreNotObjects) {
  // The last two rows are objects, refused because "type" or "id" is neither a string nor null.
  for (std::string_view text : {"", "[]", "garbage", "\"ka\"", R"({"type":7})", R"({"id":{},"type":"data"})"}) {
    EXPECT_FALSE(DecodeMessage(text)) << text;
  }
}

TEST(OperationMessageTest, StartPayloadLeavesOutEmptyVariables) {
  libs::base::JsonValue empty{libs::base::JsonValue::Object{}};
  // The members are given as b, a but expected as a, b, and "<" is expected as an escape.
  libs::base::JsonValue vars{libs::base::JsonValue::Object{{"b", libs::base::JsonValue(2)}, {"a", libs::base::JsonValue("<")}}};
  EXPECT_EQ(StartPayload("subscription{x}", nullptr), R"({"query":"subscription{x}"})");
  EXPECT_EQ(StartPayload("s", &empty), R"({"query":"s"})");
  EXPECT_EQ(StartPayload("s", &vars), R"({"query":"s","variables":{"a":"\u003c","b":2}})");
}

// The first row uses 2^53 + 1, which a double would round to 9007199254740992, so it passes only
// if the raw bytes are kept. An empty error list lets the data through, while a filled one
// suppresses it.
TEST(DecodePayloadTest, DataErrorsAndErrorObjects) {
  struct Case {
    std::string type, payload;
    std::optional<std::string> data;
    std::string failure;  // "" for none
  } cases[] = {
      {"data", R"({"data":{"v":9007199254740993}})", R"({"v":9007199254740993})", ""},
      {"data", R"({"data":null})", std::nullopt, ""},
      {"data", R"({})", std::nullopt, ""},
      {"data", "", std::nullopt, ""},
      {"data", R"({"data":"s","errors":[]})", R"("s")", ""},
      {"data", R"({"data":{"a":1},"errors":[{"message":"m","locations":[{"line":1,"column":16}]}]})", std::nullopt,
       "Message: m, Locations: [{Line:1 Column:16}]"},
      {"data",
       R"({"errors":[{"message":"a","locations":[{"line":1,"column":2},{"line":3,"column":4}]},{"message":"b"}]})",
       std::nullopt, "Message: a, Locations: [{Line:1 Column:2} {Line:3 Column:4}]Message: b, Locations: []"},
      // An error frame may carry one error object or a list of them.
      {"error", R"({"message":"refused"})", std::nullopt, "Message: refused, Locations: []"},
      {"error", R"([{"message":"x"}])", std::nullopt, "Message: x, Locations: []"},
  };
  for (const auto& c : cases) {
    Delivery d = DecodePayload(c.type, c.payload);
    EXPECT_EQ(d.data, c.data) << c.payload;
    EXPECT_EQ(d.failure.Text(), c.failure) << c.payload;
  }
}

TEST(DecodePayloadTest, UndecodablePayloadIsAFailure) {
  // In order: broken JSON, errors that are not a list, a list in a "data" frame, which only an
  // "error" frame may carry, and a line number given as text.
  for (std::string_view p : {"{", R"({"errors":7})", R"([1])", R"({"errors":[{"locations":[{"line":"x"}]}]})"}) {
    Delivery d = DecodePayload("data", p);
    EXPECT_FALSE(d.data) << p;
    EXPECT_TRUE(d.failure) << p;
  }
}

}  // namespace
}  // namespace quorb::gattrel::subscription
