#include "sidecar/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "config_service/config.h"
#include "gql/query/query_analyzer/response_analyzer.h"

namespace quorb::sidecar::ratelimit {
namespace {

using config_service::ConfigRateLimit;
using config_service::RateLimitCallConfig;
using config_service::RateLimitCreditConfig;
using config_service::RateLimitProfile;
using ent::types::CompactNumber;
using ent::types::Duration;
using gql::query::query_analyzer::RequestVisitorOutput;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const TimePoint kT0 = TimePoint(seconds(1'700'000'000));

RateLimitCallConfig Call(std::string path, int64_t allowance, nanoseconds period) {
  return {std::move(path), CompactNumber(allowance), Duration(period)};
}
RateLimitCreditConfig Credit(int64_t allowance, nanoseconds period) {
  return {Duration(period), CompactNumber(allowance)};
}
RateLimitProfile Profile(std::string name, std::vector<RateLimitCallConfig> calls,
                         std::vector<RateLimitCreditConfig> credits) {
  RateLimitProfile p;
  p.Name = std::move(name);
  p.Calls = std::move(calls);
  p.Credits = std::move(credits);
  return p;
}
RequestVisitorOutput Request(std::vector<std::pair<std::string, int32_t>> paths, int32_t directives = 0,
                             int32_t height = 0) {
  RequestVisitorOutput r;
  for (auto& [path, count] : paths) r.PathCounts[path] = count;
  r.DirectiveCount = directives;
  r.Height = height;
  return r;
}

// A response with `typed` typed values and `errors` errors.
gql::query::query_analyzer::ResponseVisitorOutput Response(int32_t typed, int32_t errors = 0) {
  gql::query::query_analyzer::ResponseVisitorOutput r;
  r.Metric.TypeCountTotal = typed;
  r.ErrorCount = errors;
  return r;
}

struct Fixture {
  explicit Fixture(std::vector<RateLimitProfile> profiles) {
    section.Profiles = std::move(profiles);
    limiter->UpdateConfig(&section);
  }
  std::string Ext(TimePoint now, const RateLimitKey& key) {
    auto info = limiter->Extension(now, key);
    // A reused record is filled to the same state whatever it held; with
    // no state it is left alone.
    const ExtensionInfo before = reused;
    EXPECT_EQ(limiter->ExtensionInto(now, key, reused), info.has_value());
    EXPECT_EQ(reused, info ? *info : before);
    // The text written straight from the windows is the record's text,
    // after what the buffer held; with no state the buffer is left alone.
    std::string text = "held";
    EXPECT_EQ(limiter->AppendExtension(now, key, text), info.has_value());
    EXPECT_EQ(text, "held" + (info ? MarshalJSON(*info) : ""));
    return info ? MarshalJSON(*info) : "<none>";
  }
  ConfigRateLimit section;
  // Starts with more entries than any test's profile has.
  ExtensionInfo reused{{{"Query.left.over.from.before", 9, nanoseconds(9)},
                        {"x", 8, nanoseconds(8)},
                        {"y", 7, nanoseconds(7)}},
                       {{6, nanoseconds(6)}, {5, nanoseconds(5)}, {4, nanoseconds(4)}}};
  std::unique_ptr<RateLimiter> limiter = NewRateLimiter();
};

const RateLimitKey kAlice{"p", "alice"};

TEST(RateLimitTest, CallWindowCountsHitsAndRestartsAfterThePeriod) {
  Fixture f({Profile("p", {Call("Query.a", 2, minutes(1))}, {})});
  struct Step {
    nanoseconds at;
    int32_t hits;
    bool exceeded;
    const char* extension;
  };
  const Step steps[] = {
      {seconds(0), 1, false, R"({"calls":[{"path":"Query.a","calls_left":1,"resets":"1m0s"}],"credits":null})"},
      {seconds(10), 1, false, R"({"calls":[{"path":"Query.a","calls_left":0,"resets":"50s"}],"credits":null})"},
      {seconds(20), 1, true, R"({"calls":[{"path":"Query.a","calls_left":0,"resets":"40s"}],"credits":null})"},
      // The window's last moment still belongs to it.
      {seconds(60), 1, true, R"({"calls":[{"path":"Query.a","calls_left":0,"resets":"0s"}],"credits":null})"},
      {seconds(60) + nanoseconds(1), 1, false,
       R"({"calls":[{"path":"Query.a","calls_left":1,"resets":"1m0s"}],"credits":null})"},
      // Three hits against one left: exceeded, and nothing is taken.
      {seconds(61), 3, true, R"({"calls":[{"path":"Query.a","calls_left":1,"resets":"59.000000001s"}],"credits":null})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(f.limiter->IsExceed(kT0 + s.at, kAlice, Request({{"Query.a", s.hits}})), s.exceeded);
    EXPECT_EQ(f.Ext(kT0 + s.at, kAlice), s.extension);
  }
  // Another caller of the profile has windows of its own.
  EXPECT_FALSE(f.limiter->IsExceed(kT0 + seconds(61), {"p", "bob"}, Request({{"Query.a", 2}})));
}

TEST(RateLimitTest, ARequestWithoutTheLimitedPathLeavesItsWindowAlone) {
  Fixture f({Profile("p", {Call("Query.a", 1, minutes(1)), Call("Query.b", 1, minutes(1))}, {})});
  EXPECT_FALSE(f.limiter->IsExceed(kT0, kAlice, Request({{"Query.b", 1}, {"Query.c", 5}})));
  EXPECT_EQ(CountWindows(*f.limiter).calls, 1u);
  EXPECT_FALSE(f.limiter->IsExceed(kT0, kAlice, Request({{"Query.a", 1}})));
  EXPECT_TRUE(f.limiter->IsExceed(kT0, kAlice, Request({{"Query.b", 1}})));
}

TEST(RateLimitTest, CreditsAreTestedAgainstTheRequestAndChargedByTheResponse) {
  Fixture f({Profile("p", {}, {Credit(10, hours(1))})});
  // Cost 2 directives + height 5 = 7 against 10: passes, charges nothing.
  EXPECT_FALSE(f.limiter->IsExceed(kT0, kAlice, Request({}, 2, 5)));
  EXPECT_FALSE(f.limiter->IsExceed(kT0, kAlice, Request({}, 2, 5)));
  // A response with 8 typed values and 1 error.
  f.limiter->Consume(kT0 + seconds(1), kAlice, Response(8, 1));
  EXPECT_EQ(f.Ext(kT0 + seconds(1), kAlice), R"({"calls":null,"credits":[{"credits_left":1,"resets":"59m59s"}]})");
  EXPECT_TRUE(f.limiter->IsExceed(kT0 + seconds(2), kAlice, Request({}, 2, 5)));
  EXPECT_FALSE(f.limiter->IsExceed(kT0 + seconds(2), kAlice, Request({}, 0, 1)));
  // Charges may go below zero.
  f.limiter->Consume(kT0 + seconds(3), kAlice, Response(5));
  EXPECT_EQ(f.Ext(kT0 + seconds(3), kAlice), R"({"calls":null,"credits":[{"credits_left":-4,"resets":"59m57s"}]})");
  EXPECT_TRUE(f.limiter->IsExceed(kT0 + seconds(3), kAlice, Request({}, 0, 0)));
}

TEST(RateLimitTest, AChargeAfterTheWindowEndedStillCountsUntilTheNextCheck) {
  Fixture f({Profile("p", {}, {Credit(10, minutes(1))})});
  EXPECT_FALSE(f.limiter->IsExceed(kT0, kAlice, Request({}, 0, 1)));
  f.limiter->Consume(kT0 + seconds(90), kAlice, Response(4));
  EXPECT_EQ(f.Ext(kT0 + seconds(90), kAlice), R"({"calls":null,"credits":[{"credits_left":6,"resets":"-30s"}]})");
  // The next check starts a new window with the full allowance.
  EXPECT_FALSE(f.limiter->IsExceed(kT0 + seconds(91), kAlice, Request({}, 0, 10)));
  EXPECT_EQ(f.Ext(kT0 + seconds(91), kAlice), R"({"calls":null,"credits":[{"credits_left":10,"resets":"1m0s"}]})");
}

TEST(RateLimitTest, ExtensionOfANewCallerReportsAndCreatesFullWindows) {
  Fixture f({Profile("p", {Call("Query.a", 5, seconds(30)), Call("Query.\"b\"<", 7, milliseconds(1500))},
                     {Credit(100, hours(2)), Credit(3, nanoseconds(1500))})});
  EXPECT_EQ(f.Ext(kT0, kAlice),
            R"({"calls":[{"path":"Query.a","calls_left":5,"resets":"30s"},)"
            R"({"path":"Query.\"b\"\u003c","calls_left":7,"resets":"1.5s"}],)"
            R"("credits":[{"credits_left":100,"resets":"2h0m0s"},{"credits_left":3,"resets":"1.5µs"}]})");
  const WindowCounts counts = CountWindows(*f.limiter);
  EXPECT_EQ(counts.calls, 2u);
  EXPECT_EQ(counts.credits, 2u);
  // A profile with no limits at all is still a stored profile.
  Fixture empty({Profile("p", {}, {})});
  EXPECT_EQ(empty.Ext(kT0, kAlice), R"({"calls":null,"credits":null})");
}

// The extension's text for each state a profile's windows can be in:
// calls only, credits only, both, several of each, none; counts left of
// every digit count, 0, negative (charged past the allowance) and the ends
// of the range; reset times of every unit, fractions and the longest
// periods; paths the escaper changes. Written straight from the windows,
// it is the text of the state's record, byte for byte.
TEST(RateLimitTest, ExtensionTextOfEveryWindowState) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::vector<RateLimitCallConfig> calls;
    std::vector<RateLimitCreditConfig> credits;
    int32_t charge;  // charged to the credit windows after they were made
    nanoseconds later;  // the time of the extension after the first one
    std::string want;   // the first extension's text
  };
  const Case cases[] = {
      {"no limits", {}, {}, 0, seconds(1), R"({"calls":null,"credits":null})"},
      {"calls only", {Call("Query.a", 5, seconds(30))}, {}, 0, seconds(1),
       R"({"calls":[{"path":"Query.a","calls_left":5,"resets":"30s"}],"credits":null})"},
      {"credits only", {}, {Credit(100, hours(2))}, 0, minutes(1),
       R"({"calls":null,"credits":[{"credits_left":100,"resets":"2h0m0s"}]})"},
      {"several of each, paths escaped",
       {Call("Query.a", 0, nanoseconds(1)), Call("Query.\"b\"<&>", 9, nanoseconds(999)),
        Call("Query.caf\xc3\xa9\x01", 10, microseconds(1))},
       {Credit(99, milliseconds(1500)), Credit(1'000'000'000, nanoseconds(1'000'000'001))}, 0, nanoseconds(1),
       R"({"calls":[{"path":"Query.a","calls_left":0,"resets":"1ns"},)"
       R"({"path":"Query.\"b\"\u003c\u0026\u003e","calls_left":9,"resets":"999ns"},)"
       R"({"path":"Query.caf)" "\xc3\xa9" R"(\u0001","calls_left":10,"resets":"1µs"}],)"
       R"("credits":[{"credits_left":99,"resets":"1.5s"},{"credits_left":1000000000,"resets":"1.000000001s"}]})"},
      {"charged past the allowance", {}, {Credit(3, hours(1))}, 10, seconds(61),
       R"({"calls":null,"credits":[{"credits_left":3,"resets":"1h0m0s"}]})"},
      {"the ends of the range", {Call("Query.a", kMax, nanoseconds(kMax))}, {Credit(kMax, nanoseconds(kMax))}, 1,
       nanoseconds(kMax / 2),
       R"({"calls":[{"path":"Query.a","calls_left":9223372036854775807,"resets":"2562047h47m16.854775807s"}],)"
       R"("credits":[{"credits_left":9223372036854775807,"resets":"2562047h47m16.854775807s"}]})"},
  };
  for (const Case& c : cases) {
    Fixture f({Profile("p", c.calls, c.credits)});
    EXPECT_EQ(f.Ext(kT0, kAlice), c.want) << c.name;
    // Later, after the charge: the counts and reset times move on (the
    // differences are Ext's own checks).
    f.limiter->Consume(kT0, kAlice, Response(c.charge));
    f.Ext(kT0 + c.later, kAlice);
  }
  // Counts left of every digit count and sign: allowances of each, and
  // charges that take them below 0.
  std::vector<int64_t> counts = {0, 1, kMax};
  for (int64_t p = 1; p <= kMax / 10; p *= 10) {
    for (const int64_t v : {p - 1, p, 10 * p - 1}) counts.push_back(v);
  }
  for (const int64_t n : counts) {
    Fixture f({Profile("p", {Call("Query.a", n, minutes(1))}, {Credit(n, minutes(1))})});
    EXPECT_EQ(f.Ext(kT0, kAlice), R"({"calls":[{"path":"Query.a","calls_left":)" + std::to_string(n) +
                                      R"(,"resets":"1m0s"}],"credits":[{"credits_left":)" + std::to_string(n) +
                                      R"(,"resets":"1m0s"}]})")
        << n;
    f.limiter->Consume(kT0, kAlice, Response(std::numeric_limits<int32_t>::max()));
    f.limiter->Consume(kT0, kAlice, Response(std::numeric_limits<int32_t>::max()));
    f.Ext(kT0 + seconds(1), kAlice);
  }
}

TEST(RateLimitTest, LimitsOfOneProfileWithTheSamePeriodShareAWindow) {
  Fixture f({Profile("p", {Call("Query.a", 3, minutes(1)), Call("Query.a", 9, minutes(1))}, {})});
  EXPECT_TRUE(f.limiter->IsExceed(kT0, kAlice, Request({{"Query.a", 2}})));
  // The first limit opened the window with 3 and left 1; the second read
  // that window and took 2 more than it had: exceeded, nothing taken.
  EXPECT_EQ(f.Ext(kT0, kAlice),
            R"({"calls":[{"path":"Query.a","calls_left":1,"resets":"1m0s"},{"path":"Query.a","calls_left":1,"resets":"1m0s"}],"credits":null})");
}

TEST(RateLimitTest, CallersWhoseNamesJoinToTheSameTextHaveTheirOwnWindows) {
  // Profile and user names split at other places, and call limits of other
  // paths and periods: each (profile, user, path, period) is a window of
  // its own, with one call and one credit to spend.
  auto limits = [] {
    return std::make_pair(std::vector<RateLimitCallConfig>{Call("Query.a", 1, minutes(1)), Call("Query.ab", 1, minutes(1)),
                                                           Call("Query.a", 1, minutes(2))},
                          std::vector<RateLimitCreditConfig>{Credit(1, minutes(1)), Credit(1, minutes(2))});
  };
  const auto [calls, credits] = limits();
  Fixture f({Profile("a", calls, credits), Profile("ab", calls, credits), Profile("", calls, credits)});
  const RateLimitKey keys[] = {{"a", "bc"}, {"ab", "c"}, {"a", std::string("b\0c", 3)}, {"", "abc"}, {"ab", ""}, {"a", "b"}};
  for (const RateLimitKey& key : keys) {
    SCOPED_TRACE(key.ProfileName + "|" + key.UserID);
    // Each path's first call (and a cost of one credit) passes; the second
    // exceeds.
    EXPECT_FALSE(f.limiter->IsExceed(kT0, key, Request({{"Query.a", 1}}, 0, 1)));
    EXPECT_FALSE(f.limiter->IsExceed(kT0, key, Request({{"Query.ab", 1}}, 0, 1)));
    EXPECT_TRUE(f.limiter->IsExceed(kT0, key, Request({{"Query.a", 1}}, 0, 1)));
    EXPECT_TRUE(f.limiter->IsExceed(kT0, key, Request({{"Query.ab", 1}}, 0, 1)));
    f.limiter->Consume(kT0, key, Response(1));
    EXPECT_EQ(f.Ext(kT0, key),
              R"({"calls":[{"path":"Query.a","calls_left":0,"resets":"1m0s"},)"
              R"({"path":"Query.ab","calls_left":0,"resets":"1m0s"},)"
              R"({"path":"Query.a","calls_left":0,"resets":"2m0s"}],)"
              R"("credits":[{"credits_left":0,"resets":"1m0s"},{"credits_left":0,"resets":"2m0s"}]})");
  }
  const WindowCounts counts = CountWindows(*f.limiter);
  EXPECT_EQ(counts.calls, 3 * std::size(keys));
  EXPECT_EQ(counts.credits, 2 * std::size(keys));
}

TEST(RateLimitTest, UnknownProfilesAreNeverLimited) {
  Fixture f({Profile("p", {Call("Query.a", 0, minutes(1))}, {Credit(0, minutes(1))})});
  const RateLimitKey stranger{"nobody", "alice"};
  EXPECT_FALSE(f.limiter->IsExceed(kT0, stranger, Request({{"Query.a", 1}}, 1, 1)));
  f.limiter->Consume(kT0, stranger, Response(10));
  EXPECT_EQ(f.limiter->Extension(kT0, stranger), std::nullopt);
  EXPECT_EQ(CountWindows(*f.limiter).calls + CountWindows(*f.limiter).credits, 0u);
  EXPECT_TRUE(f.limiter->IsExceed(kT0, kAlice, Request({{"Query.a", 1}})));
}

TEST(RateLimitTest, UpdateConfigStartsEveryWindowAgain) {
  Fixture f({Profile("p", {Call("Query.a", 1, minutes(1))}, {Credit(5, minutes(1))})});
  EXPECT_FALSE(f.limiter->IsExceed(kT0, kAlice, Request({{"Query.a", 1}}, 0, 5)));
  f.limiter->Consume(kT0, kAlice, Response(5));
  EXPECT_TRUE(f.limiter->IsExceed(kT0, kAlice, Request({{"Query.a", 1}}, 0, 1)));
  f.limiter->UpdateConfig(&f.section);  // the same settings again
  EXPECT_EQ(f.Ext(kT0 + seconds(1), kAlice),
            R"({"calls":[{"path":"Query.a","calls_left":1,"resets":"1m0s"}],"credits":[{"credits_left":5,"resets":"1m0s"}]})");
  // A later profile of the same name replaces an earlier one.
  f.section.Profiles.Set().push_back(Profile("p", {}, {Credit(1, seconds(1))}));
  f.limiter->UpdateConfig(&f.section);
  EXPECT_EQ(f.Ext(kT0, kAlice), R"({"calls":null,"credits":[{"credits_left":1,"resets":"1s"}]})");
  // No section: nothing is limited.
  f.limiter->UpdateConfig(nullptr);
  EXPECT_FALSE(f.limiter->IsExceed(kT0, kAlice, Request({}, 100, 100)));
  EXPECT_EQ(f.limiter->Extension(kT0, kAlice), std::nullopt);
}

TEST(RateLimitTest, WindowsOfQuietCallersAreEvictedByLaterTraffic) {
  Fixture f({Profile("p", {Call("Query.a", 5, minutes(1))}, {Credit(50, minutes(1))})});
  constexpr int kCallers = 5000;
  auto burst = [&](TimePoint at, const std::string& prefix) {
    for (int i = 0; i < kCallers; ++i) {
      f.limiter->IsExceed(at, {"p", prefix + std::to_string(i)}, Request({{"Query.a", 1}}, 0, 1));
    }
  };
  burst(kT0, "a");
  EXPECT_EQ(CountWindows(*f.limiter).calls, size_t{kCallers});
  // A window that ended less than a period ago is kept: the late charge of
  // a caller of the first burst still lands in its window.
  burst(kT0 + seconds(100), "b");
  f.limiter->Consume(kT0 + seconds(100), {"p", "a7"}, Response(4));
  EXPECT_EQ(f.Ext(kT0 + seconds(100), {"p", "a7"}),
            R"({"calls":[{"path":"Query.a","calls_left":4,"resets":"-40s"}],"credits":[{"credits_left":46,"resets":"-40s"}]})");
  // Two periods after the first burst its windows are gone whether or not
  // the sweep reached them yet: the caller starts afresh.
  EXPECT_EQ(f.Ext(kT0 + seconds(120), {"p", "a8"}),
            R"({"calls":[{"path":"Query.a","calls_left":5,"resets":"1m0s"}],"credits":[{"credits_left":50,"resets":"1m0s"}]})");
  // New callers' writes sweep the windows of those that went quiet: after
  // six bursts two minutes apart the maps hold fewer windows than two
  // bursts made, not all six.
  for (int round = 2; round < 6; ++round) burst(kT0 + seconds(120 * round), std::string(1, char('a' + round)));
  const WindowCounts counts = CountWindows(*f.limiter);
  EXPECT_LT(counts.calls, size_t{2 * kCallers});
  EXPECT_LT(counts.credits, size_t{2 * kCallers});
  // Windows of an old settings generation are swept the same way.
  f.limiter->UpdateConfig(&f.section);
  burst(kT0 + seconds(721), "x");
  burst(kT0 + seconds(722), "y");
  EXPECT_LE(CountWindows(*f.limiter).calls, size_t{2 * kCallers});
}

TEST(RateLimitTest, ConcurrentRequestsOfOneCallerLoseNoHit) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  constexpr int kAllowance = 5000;
  Fixture f({Profile("p", {Call("Query.a", kAllowance, hours(1))}, {Credit(1'000'000, hours(1))})});
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const TimePoint now = kT0 + milliseconds(i);
        if (!f.limiter->IsExceed(now, kAlice, Request({{"Query.a", 1}}))) passed.fetch_add(1);
        f.limiter->Consume(now, kAlice, Response(3));
        // Other callers keep adding windows, so the sweep runs too.
        f.limiter->IsExceed(now, {"p", "u" + std::to_string(t * kPerThread + i)}, Request({{"Query.a", 1}}));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passed.load(), kAllowance);
  auto info = f.limiter->Extension(kT0 + seconds(3), kAlice);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Calls[0].CallsLeft, 0);
  EXPECT_EQ(info->Credits[0].CreditsLeft, 1'000'000 - 3 * kThreads * kPerThread);
}

TEST(RateLimitTest, UpdatesRacingRequestsLeaveConsistentWindows) {
  Fixture f({Profile("p", {Call("Query.a", 1'000'000, hours(1))}, {Credit(1'000'000, hours(1))})});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const RateLimitKey key{"p", "u" + std::to_string(t % 3)};
      while (!stop.load(std::memory_order_relaxed)) {
        f.limiter->IsExceed(kT0, key, Request({{"Query.a", 1}}, 1, 1));
        f.limiter->Consume(kT0, key, Response(1));
        auto info = f.limiter->Extension(kT0, key);
        // Between two updates the profile is there; the limits never mix
        // old and new settings within one answer.
        if (info) {
          ASSERT_EQ(info->Calls.size(), info->Credits.size());
        }
      }
    });
  }
  ConfigRateLimit other;
  other.Profiles = {Profile("p", {Call("Query.a", 7, hours(1)), Call("Query.b", 7, hours(1))},
                            {Credit(9, hours(1)), Credit(9, minutes(1))})};
  for (int i = 0; i < 300; ++i) f.limiter->UpdateConfig(i % 2 ? &f.section : &other);
  f.limiter->UpdateConfig(&other);
  stop.store(true);
  for (std::thread& t : threads) t.join();
  // After the last update every caller starts from the new allowances.
  EXPECT_EQ(f.Ext(kT0 + hours(5), {"p", "u9"}),
            R"({"calls":[{"path":"Query.a","calls_left":7,"resets":"1h0m0s"},{"path":"Query.b","calls_left":7,"resets":"1h0m0s"}],)"
            R"("credits":[{"credits_left":9,"resets":"1h0m0s"},{"credits_left":9,"resets":"1m0s"}]})");
}

}  // namespace
}  // namespace quorb::sidecar::ratelimit
