#include "sidecar/steps/respond.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_text.h"
#include "libs/base/json_value.h"
#include "libs/jsonw/insert.h"
#include "libs/jsonw/walk.h"
#include "sidecar/engine_test_fixture.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT

std::string RespondWith(RequestData& rd, std::string_view body) {
  StringOutput out;
  Respond(rd, out, body);
  EXPECT_EQ(rd.QueryData.ResponseSize, static_cast<int32_t>(out.Data().size()));
  return out.Data();
}

TEST(Outcome, RespondSplicesErrorsAndTheExtensionsBlock) {
  struct Case {
    std::string name;
    bool extensions;
    std::vector<std::string> hide;
    std::string body, want;
  };
  const std::string block = R"("quorb":{"status":"PASSED","trace_id":"t-1"})";
  const Case cases[] = {
      {"errors only", false, {}, R"({"data":{"a":1}})", R"({"data":{"a":1},"errors":[{"message":"pii violation"}]})"},
      {"extensions made", true, {}, R"({"data":null})",
       R"({"data":null,"extensions":{)" + block + R"(},"errors":[{"message":"pii violation"}]})"},
      {"into an existing extensions object", true, {}, R"({"data":1,"extensions":{"cost":2}})",
       R"({"data":1,"extensions":{"cost":2,)" + block + R"(},"errors":[{"message":"pii violation"}]})"},
      {"an empty object", true, {}, "{}", R"({"extensions":{)" + block + R"(},"errors":[{"message":"pii violation"}]})"},
      {"an empty object with blanks", true, {}, "{ }\n",
       R"({ "extensions":{)" + block + R"(},"errors":[{"message":"pii violation"}]})"},
      {"no closing brace: as received", true, {}, "null", "null"},
      {"hide one", false, {"tracing"}, R"({"data":1,"extensions":{"tracing":{"x":1},"cost":2}})",
       R"({"data":1,"extensions":{"cost":2},"errors":[{"message":"pii violation"}]})"},
      {"hide both", false, {"tracing", "cost"}, R"({"data":1,"extensions":{"tracing":{"x":1},"cost":2}})",
       R"({"data":1,"extensions":{},"errors":[{"message":"pii violation"}]})"},
      {"hide around blanks", false, {"cost"}, R"({"data":1,"extensions":{ "tracing": "x" , "cost": 2 }})",
       R"({"data":1,"extensions":{ "tracing": "x" },"errors":[{"message":"pii violation"}]})"},
      // Two "extensions" members take the general splice, then the cut.
      {"hide in a body spliced the general way", false, {"cost"},
       R"({"data":1,"extensions":{"cost":2},"extensions":{"a":1,"cost":3}})",
       R"({"data":1,"extensions":{},"extensions":{"a":1},"errors":[{"message":"pii violation"}]})"},
  };
  for (const Case& c : cases) {
    Settings s = Guarded();
    s.Service().EnableExtensionsOutput = c.extensions;
    s.Service().ReductExtensionOutput = c.hide;
    s.Service().PathTraceId = "header.X-Trace";
    TestEngine e(s);
    auto rd = e.sidecar->NewRequestData(Headers({{"X-Trace", "t-1"}}));
    rd->RecordGQLError(PiiViolationError());
    std::string got = RespondWith(*rd, c.body);
    if (c.name == "no closing brace: as received") {
      EXPECT_EQ(got, c.want) << c.name;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(libs::base::ParseJson(got).has_value()) << c.name << ": " << got;
  }
}

// The splice every body can take, step by step: add an empty "extensions"
// member when the body has none, then insert at "errors.[*]" and
// "extensions"; a body it cannot complete is answered as received.
std::string SplicedStepByStep(const std::string_view received, const RequestData& rd, bool with_extensions) {
  std::string_view body = received;
  std::map<std::string, std::string> splice;
  if (!rd.Errors.errors.empty()) splice.emplace("errors.[*]", rd.Errors.Serialize());
  if (!with_extensions) {
    if (splice.empty()) return std::string(received);
    auto reader = libs::jsonw::GetAppendReaderMap(body, splice);
    return reader ? reader->reader.ReadAll() : std::string(received);
  }
  Extensions extensions = rd.appendExtensions;
  std::string trace, status;
  libs::base::AppendJsonString(trace, rd.QueryData.TraceID);
  libs::base::AppendJsonString(status, rd.QueryData.Status);
  extensions.Set("trace_id", trace);
  extensions.Set("status", status);
  splice.emplace("extensions", extensions.Serialize());
  std::string owned;
  if (!libs::jsonw::HasTopLevelMember(body, "extensions")) {
    const size_t close = body.rfind('}');
    if (close == std::string_view::npos) return std::string(received);
    size_t last = close;
    while (last > 0 && std::string_view(" \t\r\n").find(body[last - 1]) != std::string_view::npos) --last;
    owned.assign(body.substr(0, close));
    owned += last > 0 && body[last - 1] == '{' ? R"("extensions":{}})" : R"(,"extensions":{}})";
    body = owned;
  }
  auto reader = libs::jsonw::GetAppendReaderMap(body, splice);
  if (!reader) return std::string(received);
  return reader->reader.ReadAll();
}

// A plainly formed body of some kilobytes, as servers answer, with
// `members` after "data"; strings with escapes and brackets, objects and
// arrays nested a few levels.
std::string LargeBody(std::string_view members) {
  std::string body = R"({"data":{"items":[)";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":")" + std::to_string(i) + R"(","text":"say \"hi\" {[x]}","tags":["a","b"],"author":{"login":"u")" +
            std::to_string(i) + R"("}})";
  }
  body += "]}";
  body += members;
  body += '}';
  return body;
}

// Bodies of every shape: plainly formed ones, malformed ones, and a
// thousand one-byte changes of each.
std::vector<std::string> SpliceBodies() {
  const std::string seeds[] = {
      R"({"data":{"a":[1,"x"],"b":null}})",
      R"({"data":null,"errors":[{"message":"up"}]})",
      R"({"data":1,"extensions":{"cost":2}} )",
      R"({ "errors" : [ ] , "data" : { "s" : "e\"}" } })",
      "{}\n",
      R"({"a":1{})",
      R"({"a":1}x})",
      R"({"a":1} x)",
      R"({"a":[1}]})",
      R"( {"a":nul})",
      R"({"a":{"extensions":1}})",
      R"({"data":{"extensions":{"a":1},"errors":[1]}})",
      R"({"data":[{"extensions":1}],"x":"extensions"})",
      R"({"ext\u0065nsions":{"a":1},"data":1})",
      R"({"data":1,"extensions":null})",
      R"({"a":"\"extensions\":{}","b":[{"errors":[]}]})",
      R"({"data":{"a":1},"errors":[{"message":"up"}],"extensions":{"cost":{"x":[1]}}})",
      R"({"extensions":{ },"errors":[ ],"data":null} )" "\n",
      R"({"errors":[1] , "data":2}  )",
      R"({"errors":{},"extensions":[],"data":1})",
      R"({"errors":[],"errors":[],"extensions":{},"extensions":{}})",
      R"({"data":1,"extensions":{"a":"}"}}x)",
      // Read differently by the walk and member by member: the walk finds
      // the member, also after many other 'x's.
      R"({"data":[}{"extensions":1}],"x":"extensions"})",
      R"({"p":")" + std::string(100, 'x') + R"(","data":[}{"extensions":1}]})",
      // Plainly formed bodies whose nested values hold the name.
      R"({"data":null,"errors":[{"message":"m","extensions":{"code":"X"}}]})",
      R"({ "data" : { "a" : [ { "extensions" : "\\" } ] } ,)" "\n" R"( "extensions" : { "k" : [ ] } })",
      R"({"data":{"s":"\"extensions\":[","t":[[[{"u":-1.5e3}]]]},"extensions":{"x":true}})",
      // Deep: within the walk's depth, and past it (the walk stops there).
      R"({"data":)" + std::string(400, '[') + std::string(400, ']') + R"(,"extensions":{"a":1}})",
      R"({"data":)" + std::string(1100, '[') + std::string(1100, ']') + R"(,"extensions":{"a":1}})",
      // Large: many 64- and 128-byte blocks, with the name before, inside
      // and after them.
      LargeBody(""),
      LargeBody(R"(,"extensions":{"tracing":{"version":1}})"),
      R"({"extensions":{},)" + LargeBody("").substr(1),
      LargeBody(R"(,"note":{"extensions":{"x":[1]}},"errors":[])"),
      LargeBody(R"(,"note":"\"extensions\":{","errors":[])"),
  };
  const std::string_view alphabet = R"({}[]",:\ e1)";
  uint64_t state = 0x2545f4914f6cdd1du;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  std::vector<std::string> bodies(std::begin(seeds), std::end(seeds));
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 1000; ++round) {
      std::string text = seed;
      const uint64_t at = next(text.size());
      if (next(2) == 0) {
        text[at] = alphabet[next(alphabet.size())];
      } else {
        text.insert(at, 1, alphabet[next(alphabet.size())]);
      }
      bodies.push_back(std::move(text));
    }
  }
  return bodies;
}

// Bodies of every shape, with and without errors to add: the answer is the
// step-by-step splice's, byte for byte (plain objects take a one-pass
// path, everything else the general one).
TEST(Outcome, RespondSplicesEveryBodyAsTheStepByStepSplice) {
  const std::vector<std::string> bodies = SpliceBodies();
  for (const bool with_extensions : {true, false}) {
    Settings s = Guarded();
    s.Service().EnableExtensionsOutput = with_extensions;
    TestEngine e(s);
    for (const bool with_errors : {false, true}) {
      for (const std::string& body : bodies) {
        auto rd = e.sidecar->NewRequestData({});
        if (with_errors) rd->RecordGQLError(PiiViolationError());
        const std::string got = RespondWith(*rd, body);
        ASSERT_EQ(got, SplicedStepByStep(body, *rd, with_extensions))
            << body << (with_errors ? " with errors" : "") << (with_extensions ? " with extensions" : "");
      }
    }
  }
}

// The request's trace id and status go into the extensions block quoted as
// the string escaper quotes them, beside the stored extensions: texts that
// need no escape (of every length around the one copied in one piece) and
// texts with each kind of byte the escaper changes or checks.
TEST(Outcome, TheBlockQuotesTraceIdsAndStatusesAsTheEscaperDoes) {
  const std::string texts[] = {
      "",
      "t-1",
      "PASSED",
      "0f8e2c1a-9b7d-4c3e-8a6f-5d4b3c2a1f0e",
      std::string(63, 'a'),
      std::string(64, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "<",
      std::string(64, 'a') + "<",
      "a\"b",
      "a\\b",
      "<x>&y",
      "tab\there",
      std::string("nul\0byte", 8),
      "\x01\x1f",
      "del\x7f",
      " ~!#$%'()*+,-./:;=?@[]^_`{|}",
      "caf\xc3\xa9",
      "line\xe2\x80\xa8sep\xe2\x80\xa9",
      "\xe2\x82\xac\xf0\x9f\x98\x80",
      "bad\xff\xfe",
      "cut\xc3",
  };
  Settings s = Guarded();
  s.Service().EnableExtensionsOutput = true;
  TestEngine e(s);
  for (const std::string& text : texts) {
    for (const bool as_trace : {true, false}) {
      auto rd = e.sidecar->NewRequestData({});
      rd->appendExtensions.Set("observe", R"([{"path":"query.a"}])");
      rd->appendExtensions.Set("rate_limiter", R"({"calls":null,"credits":null})");
      (as_trace ? rd->QueryData.TraceID : rd->QueryData.Status) = text;
      const std::string body = R"({"data":null})";
      const std::string got = RespondWith(*rd, body);
      ASSERT_EQ(got, SplicedStepByStep(body, *rd, true)) << (as_trace ? "trace id " : "status ") << text;
    }
  }
}

// A body that is already the answer's text (nulls were filled into it) is
// completed and cut where it lies: the answer is the one made from the
// body received, byte for byte, for every shape of body, with and without
// errors, the extensions block and members to cut.
TEST(Outcome, RespondChangesTheAnswerInPlaceAsFromTheBodyReceived) {
  const std::vector<std::string> bodies = SpliceBodies();
  const std::vector<std::string> cuts[] = {{}, {"cost", "a", "tracing.version"}};
  for (const bool with_extensions : {true, false}) {
    for (const std::vector<std::string>& cut : cuts) {
      Settings s = Guarded();
      s.Service().EnableExtensionsOutput = with_extensions;
      s.Service().ReductExtensionOutput = cut;
      TestEngine e(s);
      for (const bool with_errors : {false, true}) {
        for (const std::string& body : bodies) {
          auto received = e.sidecar->NewRequestData({});
          auto held = e.sidecar->NewRequestData({});
          held->QueryData.TraceID = received->QueryData.TraceID;
          if (with_errors) {
            received->RecordGQLError(PiiViolationError());
            held->RecordGQLError(PiiViolationError());
          }
          const std::string want = RespondWith(*received, body);
          StringOutput out;
          {
            Answer answer(out);
            ASSERT_TRUE(answer.Write(body));
            Respond(*held, answer, answer.Text());
          }
          ASSERT_EQ(out.Data(), want) << body << (with_errors ? " with errors" : "")
                                      << (with_extensions ? " with extensions" : "") << " cutting " << cut.size();
          EXPECT_EQ(held->QueryData.ResponseSize, received->QueryData.ResponseSize);
        }
      }
    }
  }
}

TEST(Outcome, AnalyticsOnlyRecordsAreAnsweredAsReceived) {
  TestEngine e(Settings{});
  Outcome o = e.Query("{ me { id } }");
  o.rd->RecordGQLError(PiiViolationError());
  EXPECT_EQ(RespondWith(*o.rd, R"({"data":{}})"), R"({"data":{}})");
}

}  // namespace
}  // namespace quorb::sidecar::steps
