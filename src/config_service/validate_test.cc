/*
 * Feeds JSON settings documents through decoding and then `Validate`, and compares the error text
 * with the exact text expected. One helper reduces a document to a string and one table of cases
 * drives it, so covering another rule takes only another row. Because whole messages are compared,
 * the rows fix the wording, the limits and, where a document breaks two rules, which violation is
 * reported first.
 */
#include "config_service/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorb::config_service {
namespace {

// Gives the text of the first rule violation; the cases rely on "no error" having empty text. A
// document that does not decode gets the prefix "decode: ", so a typing slip in a case shows up as
// such and cannot pass for a rule message or for a valid document.
std::string ValidateDoc(std::string_view doc) {
  auto c = DecodeConfig(doc);
  if (!c) return "decode: " + c.error().Text();
  // The first dereference takes the value out of the decode result, which is allowed only after
  // the check above; the second reaches the settings record that value points to.
  return Validate(**c).Text();
}

TEST(Validate, Documents) {
  struct Case {
    std::string doc;
    std::string want;  // empty: valid
  };
  // The tail shared by the five fields that accept three prefixes. It starts with the space that
  // follows the quoted value. `PathClientAddress` spells out its own tail because its pattern
  // accepts `header` alone.
  const std::string kPath = R"( does not conform to the regex '^(header|jwt|ctx)\.[a-zA-Z0-9\._-]+$')";
  // Numeric limits are tried on both sides: `maxRequestSizeBytes` 100 passes and 99 fails. In the
  // newline case the raw JSON holds the escape `\n`, which decoding turns into a real newline,
  // while the expected text is an ordinary literal that already holds one.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"service": {"pathTraceId": "header.x-trace-id", "pathUserProfile": "jwt.a.b_c", "pathUserRole": "ctx.roles",
                       "pathUserId": "jwt.sub", "pathClientInfo": "header.X-Client", "pathClientAddress": "header.x-real-ip"}})",
       ""},
      {R"({"service": {"pathTraceId": "cookie.trace"}})", "PathTraceId provided value 'cookie.trace'" + kPath},
      {R"({"service": {"pathUserProfile": "jwt."}})", "PathUserProfile provided value 'jwt.'" + kPath},
      {R"({"service": {"pathUserRole": "header.a b"}})", "PathUserRole provided value 'header.a b'" + kPath},
      {R"({"service": {"pathUserId": "JWT.sub"}})", "PathUserId provided value 'JWT.sub'" + kPath},
      // "$" matches only at the very end of the text.
      {R"({"service": {"pathClientInfo": "header.x\n"}})", "PathClientInfo provided value 'header.x\n'" + kPath},
      {R"({"service": {"pathClientAddress": "jwt.ip"}})",
       R"(PathClientAddress provided value 'jwt.ip' does not conform to the regex '^(header)\.[a-zA-Z0-9\._-]+$')"},
      {R"({"service": {"pollingIntervalSchema": 120}})", "PollingIntervalSchema is less than min value 300"},
      {R"({"service": {"pollingIntervalSchema": 300, "pollingIntervalProfile": 0}})",
       "PollingIntervalProfile is less than min value 1"},
      {R"({"service": {"pathTraceId": "x", "pollingIntervalSchema": 1}})", "PathTraceId provided value 'x'" + kPath},
      {R"({"security": {"profiles": [{"name": "ok", "maxDirectives": 0, "maxAliases": -1, "maxRequestSizeBytes": 100}]}})",
       ""},
      {R"({"security": {"profiles": [{"name": "ok"}, {"name": ""}]}})", "Name length is less than min value 1"},
      {R"({"security": {"profiles": [{"name": ")" + std::string(101, 'n') + R"("}]}})",
       "Name length is more than max value 100"},
      {R"({"security": {"profiles": [{"name": ")" + std::string(100, 'n') + R"("}]}})", ""},
      // Lengths count bytes: 51 two-byte letters are 102 bytes.
      {R"({"access": {"roles": [{"name": ")" + [] {
         std::string s;
         // Counted in letters this name would be 51 long and pass, so the case tells byte counting
         // from letter counting.
         for (int i = 0; i < 51; ++i) s += "\xc3\xa9";
         return s;
       }() + R"("}]}})",
       "Name length is more than max value 100"},
      {R"({"security": {"profiles": [{"name": "p", "maxDepth": 0}]}})", "MaxDepth is less than min value 1"},
      {R"({"security": {"profiles": [{"name": "p", "maxHeight": 0}]}})", "MaxHeight is less than min value 1"},
      {R"({"security": {"profiles": [{"name": "p", "maxRequestSizeBytes": 99}]}})",
       "MaxRequestSizeBytes is less than min value 100"},
      {R"({"security": {"profiles": [{"name": "p", "maxResponseSizeBytes": 0}]}})",
       "MaxResponseSizeBytes is less than min value 100"},
      {R"({"security": {"profiles": [{"name": "p", "maxRootQueries": 0, "maxRootMutations": 0}]}})",
       "MaxRootQueries is less than min value 1"},
      {R"({"security": {"profiles": [{"name": "p", "maxRootMutations": -5}]}})", "MaxRootMutations is less than min value 1"},
      {R"({"security": {"profiles": [{"maxDepth": 0}]}})", "Name length is less than min value 1"},
      {R"({"access": {"profiles": [{"name": "a"}], "roles": [{"name": ""}]}})", "Name length is less than min value 1"},
      {R"({"rateLimit": {"profiles": [{"name": "r", "creditsPerMinute": 1, "callsPerMinute": 0}]}})",
       "CallsPerMinute is less than min value 1"},
      {R"({"rateLimit": {"profiles": [{"name": "r", "creditsPerHour": 0}]}})", "CreditsPerHour is less than min value 1"},
      {R"({"rateLimit": {"profiles": [{"name": "r", "callsPerHour": 0, "calls": [{"allowance": -1}]}]}})",
       "CallsPerHour is less than min value 1"},
      {R"({"observe": {"profiles": [{"name": ""}], "fieldTags": [{}]}})", "Name length is less than min value 1"},
      // Sections are checked in order.
      {R"({"observe": {"profiles": [{}]}, "service": {"pollingIntervalProfile": 0}})",
       "PollingIntervalProfile is less than min value 1"},
      {R"({"rateLimit": {"profiles": [{}]}, "access": {"profiles": [{"name": ""}]}})", "Name length is less than min value 1"},
      {R"({"gateway": {"services": [{}]}, "settings": {"querydata": {"batchMaxCount": -1}}, "export": {}, "policy": {}})",
       ""},
  };
  // `EXPECT_EQ` lets the loop go on after a mismatch, and the streamed document identifies the row
  // that failed.
  for (const Case& tc : cases) EXPECT_EQ(ValidateDoc(tc.doc), tc.want) << tc.doc;
}

}  // namespace
}  // namespace quorb::config_service
