/*
 * Checks duration text in both directions with tables of cases. The reading tests compare exact
 * nanosecond counts for valid texts and the full error text for refused ones. The writing test
 * compares the output of both writers with the expected text, then parses that text back to the
 * starting count, so a change to the written form has to keep reading and writing in step.
 */
#include "libs/qov_time/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace quorb::libs::qov_time {
namespace {

using std::chrono::nanoseconds;
// Units in nanoseconds. They are 64-bit because an hour, 3,600,000,000,000 ns, is far beyond a
// 32-bit integer.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

TEST(ParseDurationTest, ReadsValidTexts) {
  struct Case {
    const char* text;
    int64_t nanos;
  };
  // Several rows pin down arithmetic that a simpler parser would get wrong.
  // "0.3333333333333333333h" is a hair under 20 minutes, so cutting the exact product down would
  // give 1 ns too little. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
  // numbers have to stay integers. The digits of "0.100000000000000000000h", read as one integer,
  // overflow signed 64 bits, yet the result must still be 6 minutes. The sign covers the whole
  // text: "-2m3.4s" is -123.4 s. Units may come in any order, as in "10.5s4m".
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5 * kSec},
      {"30s", 30 * kSec},
      {"1478s", 1478 * kSec},
      {"-5s", -5 * kSec},
      {"+5s", 5 * kSec},
      {"-0s", 0},
      {"5.0s", 5 * kSec},
      {"5.6s", 5 * kSec + 600 * kMs},
      {"5.s", 5 * kSec},
      {".5s", 500 * kMs},
      {"1.004s", kSec + 4 * kMs},
      {"1.0040s", kSec + 4 * kMs},
      {"100.00100s", 100 * kSec + 1 * kMs},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xC2\xB5s", 12000},  // micro sign
      {"12\xCE\xBCs", 12000},  // Greek mu
      {"13ms", 13 * kMs},
      {"14s", 14 * kSec},
      {"15m", 15 * kMin},
      {"16h", 16 * kHour},
      {"1h30m", 90 * kMin},
      {"3h30m", 3 * kHour + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kSec + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kSec + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4 * kMs + 5000 + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMin + 14 * kSec + 425 * kMs},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMin},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kSec + 372539827},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // An assertion, because the next line reads the value, which a failed parse does not have.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.nanos) << c.text;
  }
}

TEST(ParseDurationTest, RefusesBadTextsWithQuotedErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A number with nothing after it is a missing unit, while a text with no digits at all is
  // invalid. A unit runs on past spaces and control bytes, so "1 s" reports " s". The range limit
  // is on the signed sum: 9223372036854ms + 775us + 808ns is exactly 2^63 ns, one more than a
  // positive span can hold, although each group fits by itself. 3000000h is 1.08e19 ns, which
  // would fit an unsigned 64-bit integer but not a signed one.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      // Two groups of 2^63 ns each: the sum must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1d\n", "time: unknown unit \"d\\n\" in duration \"1d\\n\""},
      {"3\xFFs", "time: unknown unit \"\\xffs\" in duration \"3\\xffs\""},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

TEST(FormatDurationTest, WritesShortestText) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // Below one second the unit shrinks to ns, µs or ms, and nothing is rounded up: 999999999 ns
  // stays "999.999999ms" and does not become "1s". From one minute on, the smaller units are
  // written even when they are zero, as in "1h0m0s". The smallest value needs care because its
  // magnitude, 2^63, has no positive int64_t, so plain negation would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {2200 * 1000, "2.2ms"},
      {250 * kMs, "250ms"},
      {3300 * kMs, "3.3s"},
      {2500 * kMs, "2.5s"},
      {90 * kSec, "1m30s"},
      {kHour, "1h0m0s"},
      {4 * kMin + 5 * kSec, "4m5s"},
      {4 * kMin + 5001 * kMs, "4m5.001s"},
      {5 * kHour + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
      {8 * kMin + 1, "8m0.000000001s"},
      // Digits in pairs: odd and even counts, zeros inside and in front of
      // a fraction, whole parts of one to three digits.
      {100, "100ns"},
      {10 * 1000, "10\xC2\xB5s"},
      {1000001, "1.000001ms"},
      {999999999, "999.999999ms"},
      {12 * kSec + 340 * kMs, "12.34s"},
      {59 * kSec + 999876543, "59.999876543s"},
      {7 * kSec + 120000001, "7.120000001s"},
      {25 * kHour + 59 * kMin + 9 * kSec, "25h59m9s"},
      {100 * kHour, "100h0m0s"},
      {-1, "-1ns"},
      {-90 * kSec, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.text) << c.nanos;
    // The array has exactly the size that the fixed-extent span parameter demands. The returned
    // view points into it, so the comparison must happen while it is in scope.
    char room[kDurationTextRoom];
    EXPECT_EQ(FormatDurationInto(nanoseconds(c.nanos), room), c.text) << c.nanos;
    // Reading starts from the expected text and not from the output above, so a writing error does
    // not blur the result of this check.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->count(), c.nanos) << c.text;
  }
}

}  // namespace
}  // namespace quorb::libs::qov_time
