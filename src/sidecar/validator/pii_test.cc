#include "sidecar/validator/pii.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorb::sidecar::validator {
namespace {

const std::vector<PII> kSSN = {PII::kSSN};
const std::vector<PII> kCard = {PII::kCreditCard};
const std::vector<PII> kBoth = {PII::kSSN, PII::kCreditCard};

struct Case {
  const char* body;
  bool ssn;   // found with kinds {SSN}
  bool card;  // found with kinds {CreditCard}
};

const Case kCases[] = {
    {R"({"ssn":"123-45-6789"})", true, false},
    {R"({"ssn":"123456789"})", false, false},
    {R"({"ssn":"000-12-3456"})", false, false},
    {R"({"ssn":"666-12-3456"})", false, false},
    {R"({"ssn":"912-34-5678"})", false, false},
    {R"({"ssn":"123-00-4567"})", false, false},
    {R"({"ssn":"123-45-0000"})", false, false},
    // No backing up: the digit before the number breaks the first attempt.
    {R"({"ssn":"1123-45-6789"})", false, false},
    {R"({"card":"4111111111111111"})", false, true},
    {R"({"card":"5500-0000-0000-0004"})", false, true},
    {R"({"card":"4111 1111 1111 1111"})", false, false},
    {R"({"card":"6011-1111-1111-1117"})", false, true},
    {R"({"card":"6011111111111117"})", false, true},
    {R"({"card":"378282246310005"})", false, true},
    {R"({"card":"3782-822463-10005"})", false, true},
    {R"({"card":"411111111111111"})", false, false},  // fifteen digits
    {R"({"id":42,"name":"Ada","tags":["x",1,2.5]})", false, false},
    {"", false, false},
    // Multibyte text around a number.
    {"{\"n\":\"\xc3\xa9\xe2\x82\xac 123-45-6789 \xf0\x9f\x98\x80\"}", true, false},
};

TEST(PIITest, KindsFindTheirOwnPatternsOnly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(CheckPIIWithPatternMatcher(std::string_view(c.body), kSSN), c.ssn);
    EXPECT_EQ(CheckPIIWithPatternMatcher(std::string_view(c.body), kCard), c.card);
    EXPECT_EQ(CheckPIIWithPatternMatcher(std::string_view(c.body), kBoth), c.ssn || c.card);
    EXPECT_FALSE(CheckPIIWithPatternMatcher(std::string_view(c.body), {}));
  }
  EXPECT_FALSE(CheckPIIWithPatternMatcher(std::nullopt, kBoth));
}

TEST(PIITest, AScanLeavesNoStateForTheNext) {
  // The first body stops mid-number; the next scan must start clean: its
  // leading digits do not complete the earlier partial match.
  EXPECT_FALSE(CheckPIIWithPatternMatcher(std::string_view("\"123-45-67"), kSSN));
  EXPECT_FALSE(CheckPIIWithPatternMatcher(std::string_view("89\""), kSSN));
  EXPECT_FALSE(CheckPIIWithPatternMatcher(std::string_view("\"41111111"), kCard));
  EXPECT_FALSE(CheckPIIWithPatternMatcher(std::string_view("11111111\""), kCard));
  // A scan that stopped at its first find leaves nothing behind either.
  EXPECT_TRUE(CheckPIIWithPatternMatcher(std::string_view("\"123-45-6789\",\"123-4"), kSSN));
  EXPECT_FALSE(CheckPIIWithPatternMatcher(std::string_view("5-6789"), kSSN));
}

TEST(PIITest, ThreadsScanAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (const Case& c : kCases) {
          if (CheckPIIWithPatternMatcher(std::string_view(c.body), kBoth) != (c.ssn || c.card)) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorb::sidecar::validator
