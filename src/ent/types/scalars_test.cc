/*
 * Checks the conversions of the two scalars and the YAML scalar reader, mostly through tables of
 * input and expected result. The JSON tables start each row from a target holding 77, which no row
 * expects, so a 0 beside an error text proves that the failed rule stored it. The tests of the
 * other forms reuse one target from call to call, so their checks depend on the order of the
 * lines. The last test runs the YAML reader alone, with no scalar type behind it.
 */
#include "ent/types/scalars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace quorb::ent::types {
namespace {

using libs::base::JsonValue;

// An empty `err` means success. Two rows bracket the overflow of the product: 9223372036854775k is
// 9223372036854775000 and still fits below 9223372036854775807, while 9223372036854776k would be
// 9223372036854776000. The quoted cause differs by failure: a syntax error quotes the text without
// its suffix ("1k" for "1kk"), an overflowing product quotes it with the suffix.
TEST(CompactNumber, UnmarshalJSON) {
  struct Case {
    std::string json;
    int64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"("2M")", 2000000, ""},
      {R"("-3k")", -3000, ""},
      {R"("1500")", 1500, ""},
      {R"("+0k")", 0, ""},
      {"1.9", 1, ""},
      {"-1.9", -1, ""},
      {"0.5", 0, ""},
      {R"("9223372036854775807")", INT64_MAX, ""},
      {R"("-9223372036854775808")", INT64_MIN, ""},
      {R"("9223372036854775k")", 9223372036854775000, ""},
      {R"("k")", 0, "cannot parse compact number 'k': strconv.ParseInt: parsing \"\": invalid syntax"},
      {R"("")", 0, "cannot parse compact number '': strconv.ParseInt: parsing \"\": invalid syntax"},
      {R"("1.5k")", 0, "cannot parse compact number '1.5k': strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {R"("10K")", 0, "cannot parse compact number '10K': strconv.ParseInt: parsing \"10K\": invalid syntax"},
      {R"("1kk")", 0, "cannot parse compact number '1kk': strconv.ParseInt: parsing \"1k\": invalid syntax"},
      {R"(" 10")", 0, "cannot parse compact number ' 10': strconv.ParseInt: parsing \" 10\": invalid syntax"},
      {R"("9223372036854775808")", 0,
       "cannot parse compact number '9223372036854775808': strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {R"("9223372036854776k")", 0,
       "cannot parse compact number '9223372036854776k': strconv.ParseInt: parsing \"9223372036854776k\": value out of range"},
      {R"("-9223372036855M")", 0,
       "cannot parse compact number '-9223372036855M': strconv.ParseInt: parsing \"-9223372036855M\": value out of range"},
      {"true", 0, "invalid value: true of type bool"},
      {"null", 0, "invalid value: <nil> of type <nil>"},
      {"[1,\"a\"]", 0, "invalid value: [1 a] of type []interface {}"},
      {"1e19", 0, "invalid value: 1e+19 of type float64"},
      {"-9.3e18", 0, "invalid value: -9.3e+18 of type float64"},
  };
  for (const Case& tc : cases) {
    CompactNumber n(77);
    Error err = UnmarshalJSON(tc.json, &n);
    EXPECT_EQ(err.Text(), tc.err) << tc.json;
    EXPECT_EQ(n.Num(), tc.want) << tc.json;
  }
  // A reader error leaves the target alone.
  CompactNumber n(77);
  EXPECT_EQ(UnmarshalJSON("1 2", &n).Text(), "json: invalid character '2' after top-level value at offset 2");
  EXPECT_EQ(n.Num(), 77);
}

TEST(CompactNumber, OtherForms) {
  EXPECT_EQ(MarshalJSON(CompactNumber(-42)), "-42");
  EXPECT_EQ(MarshalText(CompactNumber(10000)), "10000");
  std::ostringstream out;
  MarshalGQL(CompactNumber(5), out);
  EXPECT_EQ(out.str(), "5\n");

  CompactNumber n;
  EXPECT_FALSE(UnmarshalText("10k", &n));
  EXPECT_EQ(n.Num(), 10000);
  // This is 2^53 + 1, the first positive integer a double cannot hold; a detour through floating
  // point would give 9007199254740992.
  EXPECT_FALSE(UnmarshalText("9007199254740993", &n));  // YAML integers are exact
  EXPECT_EQ(n.Num(), 9007199254740993);
  // The quotes make this a text, so it takes the path of `ParseCompactNumber` and not the number
  // rule.
  EXPECT_FALSE(UnmarshalText("'12'", &n));
  EXPECT_EQ(n.Num(), 12);
  EXPECT_EQ(UnmarshalText("true", &n).Text(), "invalid value: true of type bool");
  // The failed rule has replaced the 12 of the call before.
  EXPECT_EQ(n.Num(), 0);

  EXPECT_FALSE(UnmarshalGQL(JsonValue("3M"), &n));
  EXPECT_EQ(n.Num(), 3000000);
  EXPECT_FALSE(UnmarshalGQL(JsonValue(2.5), &n));
  EXPECT_EQ(n.Num(), 2);
  EXPECT_EQ(UnmarshalGQL(JsonValue(JsonValue::Object{}), &n).Text(), "invalid value: map[] of type map[string]interface {}");
  // NaN has no JSON form, so this fails while the value is turned into JSON text, before the value
  // rule can see it.
  EXPECT_EQ(UnmarshalGQL(JsonValue(std::nan("")), &n).Text(), "json: unsupported value: NaN");
}

// A bare 60 is taken as nanoseconds, but the text "90" fails for want of a unit, while the text
// "0" passes without one. 3000000h is 1.08e19 ns, beyond the signed 64-bit limit of about 9.22e18,
// and gets the duration reader's error with the text quoted. The number 9.3e18 passes the same
// limit but gets the plain error of the value rule.
TEST(Duration, UnmarshalJSON) {
  struct Case {
    std::string json;
    int64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"("1m30s")", 90000000000, ""},
      {"60", 60, ""},
      {"60.9", 60, ""},
      {R"("0")", 0, ""},
      {R"("1.5us")", 1500, ""},
      {R"("-2h")", -7200000000000, ""},
      {R"("90")", 0, "time: missing unit in duration \"90\""},
      {R"("")", 0, "time: invalid duration \"\""},
      {R"("1d")", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {R"("3000000h")", 0, "time: invalid duration \"3000000h\""},
      {"true", 0, "invalid duration"},
      {"null", 0, "invalid duration"},
      {"{}", 0, "invalid duration"},
      {"9.3e18", 0, "invalid duration"},
  };
  for (const Case& tc : cases) {
    Duration d(77);
    Error err = UnmarshalJSON(tc.json, &d);
    EXPECT_EQ(err.Text(), tc.err) << tc.json;
    EXPECT_EQ(d.Nanoseconds(), tc.want) << tc.json;
  }
}

TEST(Duration, OtherForms) {
  const Duration d(std::chrono::seconds(90));
  EXPECT_EQ(MarshalJSON(d), "\"1m30s\"");
  EXPECT_EQ(MarshalText(d), "1m30s\n");
  EXPECT_EQ(MarshalJSON(Duration()), "\"0s\"");
  std::ostringstream out;
  MarshalGQL(Duration(std::chrono::milliseconds(250)), out);
  EXPECT_EQ(out.str(), "\"250ms\"\n");

  Duration back;
  // `MarshalText` ends its text with a line feed, so this round trip also shows that the YAML
  // reader accepts one after a plain text.
  EXPECT_FALSE(UnmarshalText(MarshalText(d), &back));
  EXPECT_EQ(back, d);
  EXPECT_FALSE(UnmarshalText("60", &back));
  EXPECT_EQ(back.Nanoseconds(), 60);
  // The bracket opens a YAML list, so the text is refused before the duration rule can look at
  // `1s`.
  EXPECT_EQ(UnmarshalText("[1s]", &back).Text(), "yaml: a single scalar value is expected");
  EXPECT_FALSE(UnmarshalGQL(JsonValue("2s"), &back));
  EXPECT_EQ(back.Dur(), std::chrono::seconds(2));
}

TEST(Duration, WriteFailureRaises) {
  std::ostringstream out;
  // With the stream's default exception mask this only marks it as failed and throws nothing, so
  // the WriteFault below must come from the writer's own check. The stream stays failed for the
  // second call.
  out.setstate(std::ios::badbit);
  EXPECT_THROW(MarshalGQL(Duration(1), out), WriteFault);
  EXPECT_THROW(MarshalGQL(CompactNumber(1), out), WriteFault);
}

// Some rows mark where plain text begins: `yes` is no boolean, and `1m30s` stays a text though it
// starts with a digit. A "#" after a space starts a comment, but inside `a#b` it belongs to the
// text.
TEST(ReadYamlScalar, Kinds) {
  struct Case {
    std::string yaml;
    JsonValue want;
  };
  const std::vector<Case> cases = {
      {"", JsonValue()},
      {"~", JsonValue()},
      {"null # nothing", JsonValue()},
      {"True", JsonValue(true)},
      {"FALSE\n", JsonValue(false)},
      {"--- 42", JsonValue(42)},
      {"-0x10", JsonValue(-16)},
      {"0o17", JsonValue(15)},
      {"1.5", JsonValue(1.5)},
      {".5", JsonValue(0.5)},
      {"-1e3", JsonValue(-1000.0)},
      {"yes", JsonValue("yes")},
      {"1m30s", JsonValue("1m30s")},
      {"'it''s'", JsonValue("it's")},
      {"\"a\\tb\\u00e9\"", JsonValue("a\tb\xc3\xa9")},
      {"a#b", JsonValue("a#b")},
  };
  for (const Case& tc : cases) {
    auto v = ReadYamlScalar(tc.yaml);
    // Must be an ASSERT: the next line dereferences `v`, which needs a value.
    ASSERT_TRUE(v.has_value()) << tc.yaml << ": " << v.error().Text();
    EXPECT_EQ(*v, tc.want) << tc.yaml;
  }
  EXPECT_TRUE(std::isinf(ReadYamlScalar(".inf")->AsNumber()));
  // A block mapping, both flow collections, a block list and a plain text over two lines. Only the
  // refusal is checked here, not its wording.
  for (const char* bad : {"a: b", "[1]", "{a: 1}", "- a", "a\nb"}) {
    auto v = ReadYamlScalar(bad);
    EXPECT_FALSE(v.has_value()) << bad;
  }
  EXPECT_EQ(ReadYamlScalar("\"open").error().Text(), "yaml: found unexpected end of stream in a quoted scalar");
}

}  // namespace
}  // namespace quorb::ent::types
