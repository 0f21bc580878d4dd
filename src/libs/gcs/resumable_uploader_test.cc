/*
 * Drives the uploader with scripted answers and checks what it sent, how long it asked to wait,
 * what it returned and what it logged. The `Upload` helper joins the parts: a `ScriptedDoer` plays
 * the server from a list of steps, a sleeper notes each wait instead of sleeping, and a sink
 * captures the log; all of it ends up in one `Outcome` for the test to inspect. One test runs the
 * real `SleepFor`, and another sends its requests through the HTTP client to a loopback server.
 */
#include "libs/gcs/resumable_uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "libs/base/json_value.h"
#include "libs/log/log_test_hooks.h"
#include "testutil/loopback_server.h"

namespace quorb::libs::gcs {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// One scripted answer: a reply, or a failed exchange of the given kind.
struct Step {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the exchange fails and the status, headers and body of the step are not used.
  std::optional<httplib::FailureKind> fail;
};

Step Reply(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  return Step{status, std::move(headers), std::move(body), std::nullopt};
}
Step Fail(httplib::FailureKind kind) { return Step{0, {}, "", kind}; }

// What `Do` saw of one request, kept because the request itself ends with the call. The body is a
// view, so the uploaded bytes must live until the test has looked at it.
struct Sent {
  std::string method;
  std::string url;
  httplib::Header header;
  std::string_view body;  // the caller's bytes, not a copy
  bool keep_connection = false;
};

// A Doer that answers from a script and records what it was sent.
class ScriptedDoer final : public httplib::Doer {
 public:
  explicit ScriptedDoer(std::vector<Step> script) : script_(std::move(script)) {}

  Expected<httplib::Response> Do(const context::Context&, httplib::Request request) const override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the script is consulted, so a request beyond the script's end still shows up
    // in the record.
    sent_.push_back(Sent{request.method, request.url, request.header, request.body, request.keep_connection});
    // An upload that sends more than was scripted gets an error instead of an answer.
    if (next_ >= script_.size()) return Unexpected(pkgerrors::New("script ran out"));
    const Step& step = script_[next_++];
    if (step.fail) {
      // The text names the method and the URL without its query, so a test can tell which request
      // failed and that its error came through unchanged.
      return Unexpected(Error(std::make_shared<httplib::TransportError>(
          *step.fail, fmt::format("{} \"{}\": scripted failure", request.method, httplib::RedactURL(request.url)))));
    }
    httplib::Response r;
    r.status = step.status;
    // Keys are stored in canonical form whatever spelling the script uses, and a name given twice
    // keeps both values.
    for (const auto& [k, v] : step.headers) r.header[base::CanonicalHeaderKey(k)].push_back(v);
    r.body = step.body;
    return r;
  }
  // Returns a copy taken under the lock, so the caller can read it without holding the mutex.
  std::vector<Sent> Sent_() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::vector<Step> script_;
  mutable std::mutex mu_;
  // `Do` is const, so the position in the script and the record are mutable; `mu_` guards both.
  mutable size_t next_ = 0;
  mutable std::vector<Sent> sent_;
};

// Both URLs carry a marker in their query that the log test looks for in each raw line; finding it
// would mean that a query had been logged.
constexpr std::string_view kSignedURL = "http://storage.invalid/b/o?X-Goog-Signature=SIGSECRET";
constexpr std::string_view kUploadURL = "http://storage.invalid/upload/7?upload_id=SESSIONSECRET";

// The usual first step of a script: it opens the session and points the PUTs at `kUploadURL`.
Step Started() { return Reply(201, {{"Location", std::string(kUploadURL)}}); }

// Sets each member, so that the optional metadata headers are sent as well.
QueryDataStat Stat() {
  QueryDataStat s;
  s.Count = 3;
  s.QueryDataSchemaHash = "14979300630753686009";
  s.Type = "native";
  s.Compression = "s2";
  return s;
}

// The captured log, one summary per line: "<level> <msg> k=v ..." with the
// fields that tell the upload's course.
struct LogSummary {
  std::vector<std::string> lines;
  // Runs parallel to `lines`: the same index in both is the same log line.
  std::vector<base::JsonValue> events;
};

LogSummary Summarize(const log::test_hooks::CaptureSink& sink) {
  LogSummary out;
  for (const auto& [stream, line] : sink.Lines()) {
    auto v = base::ParseJson(line);
    // A line that is not JSON is left out of both lists, which keeps their indexes equal;
    // `raw_log` still has it.
    if (!v) continue;
    std::string s = v->Find("level")->AsString();
    if (const auto* m = v->Find("_msg")) s += " " + m->AsString();
    // Fields are written in this fixed order, whatever their order in the log line, so an expected
    // line reads "from=0 to=6 try=0 status=308". A field that is absent is skipped.
    for (const char* key : {"status_code", "current_size", "from", "to", "try", "status", "range_header"}) {
      const auto* f = v->Find(key);
      if (f == nullptr) continue;
      s += fmt::format(" {}={}", key, f->IsString() ? f->AsString() : std::to_string(*f->AsInt64()));
    }
    if (const auto* b = v->Find("boundaries")) {
      s += " boundaries=";
      // The brackets make an empty piece visible: a range of "bytes=0-" shows as "[0][]".
      for (const auto& e : b->AsArray()) s += "[" + e.AsString() + "]";
    }
    out.lines.push_back(std::move(s));
    out.events.push_back(std::move(*v));
  }
  return out;
}

struct Outcome {
  Error err;
  std::vector<Sent> sent;
  // The spans the uploader asked for; none of them was really slept.
  std::vector<nanoseconds> waits;
  LogSummary log;
  std::vector<std::string> raw_log;
};

// Runs one upload to its end and gathers all that can be seen of it. Tests pass the object, the
// chunk size, the tries and the script; the signed URL, the statistics and the root context are
// the same for all of them.
Outcome Upload(std::string_view object, int64_t chunk, int64_t tries, std::vector<Step> script) {
  log::test_hooks::CaptureSink sink;
  Outcome run;
  {
    // The inner block ends the capturing logger before the lines are read, while the sink,
    // declared outside it, outlives the logger that writes to it.
    log::test_hooks::ScopedLogger scoped(log::Config{"info", "json", true}, &sink);
    auto doer = std::make_shared<ScriptedDoer>(std::move(script));
    // The sleeper only notes the span, so scripts with many failures run without delay and their
    // waits can be checked exactly.
    ResumableUploader up(doer, chunk, tries, [&](const context::Context&, nanoseconds d) { run.waits.push_back(d); });
    run.err = up.Upload(*context::Background(), object, kSignedURL, Stat());
    run.sent = doer->Sent_();
  }
  run.log = Summarize(sink);
  for (const auto& [stream, line] : sink.Lines()) run.raw_log.push_back(line);
  return run;
}

// "PUT bytes a-b/t" for each request.
std::vector<std::string> Puts(const Outcome& run) {
  std::vector<std::string> out;
  for (const Sent& s : run.sent) {
    // Only the header's value goes in, as in "bytes 0-3/4"; the start request is a POST and is
    // passed over.
    if (s.method == "PUT") out.push_back(std::string(base::HeaderGet(s.header, "Content-Range")));
  }
  return out;
}

TEST(UploadTest, StartRequestAndChunkHeadersGoOutExactly) {
  const std::string object = "abcdefghij";
  // Ten bytes in chunks of 6: the first PUT carries bytes 0-5. The 308 names 5 as the last stored
  // byte, so the next starts at 6 and has only 4 bytes left to carry.
  Outcome run = Upload(object, 6, 5, {Started(), Reply(308, {{"Range", "bytes=0-5"}}), Reply(200)});
  ASSERT_FALSE(run.err) << run.err.Text();
  ASSERT_EQ(run.sent.size(), 3u);
  EXPECT_EQ(run.sent[0].method, "POST");
  EXPECT_EQ(run.sent[0].url, kSignedURL);
  EXPECT_EQ(run.sent[0].body.size(), 0u);
  // Names exactly as they go on the wire; no Content-Type on the start.
  EXPECT_EQ(run.sent[0].header, (httplib::Header{{"Content-Length", {"0"}},
                                                {"X-Goog-Meta-Compression", {"s2"}},
                                                {"X-Goog-Meta-Type", {"native"}},
                                                {"X-Goog-Resumable", {"start"}},
                                                {"x-goog-meta-count", {"3"}},
                                                {"x-goog-meta-schema-hash", {"14979300630753686009"}}}));
  EXPECT_EQ(run.sent[1].method, "PUT");
  EXPECT_EQ(run.sent[1].url, kUploadURL);
  EXPECT_EQ(run.sent[1].header,
            (httplib::Header{{"Content-Length", {"6"}}, {"Content-Range", {"bytes 0-5/10"}}}));
  EXPECT_EQ(run.sent[2].header,
            (httplib::Header{{"Content-Length", {"4"}}, {"Content-Range", {"bytes 6-9/10"}}}));
  for (const Sent& sent : run.sent) EXPECT_TRUE(sent.keep_connection) << sent.method;
  // Chunks are the caller's bytes, read in place.
  EXPECT_EQ(run.sent[1].body.data(), object.data());
  EXPECT_EQ(run.sent[2].body.data(), object.data() + 6);
  EXPECT_EQ(run.sent[2].body, "ghij");
  // Nothing failed, so the sleeper is not called, not even between the two chunks.
  EXPECT_TRUE(run.waits.empty());
  EXPECT_EQ(run.log.lines, (std::vector<std::string>{
                               "info",  // headers
                               "info current_size=6",
                               "info started uploading chunk from=0 to=6 try=0",
                               "info chunk upload response from=0 to=6 try=0 status=308 range_header=bytes=0-5",
                               "info current_size=4",
                               "info started uploading chunk from=6 to=10 try=0",
                               "info chunk upload response from=6 to=10 try=0 status=200 range_header=",
                           }));
  // Every line of the upload names it and its size.
  const std::string id = run.log.events[1].Find("upload_id")->AsString();
  // The text form of a UUID: 32 hex digits and 4 dashes.
  EXPECT_EQ(id.size(), 36u);
  // Starts at 1 because the line with the headers is logged before the upload has its id.
  for (size_t i = 1; i < run.log.events.size(); ++i) {
    EXPECT_EQ(run.log.events[i].Find("upload_id")->AsString(), id);
    EXPECT_EQ(run.log.events[i].Find("total_size")->AsInt64(), 10);
  }
}

TEST(UploadTest, ScriptsAndOutcomes) {
  // An error without content tests false; as `want_err` it stands for success.
  const Error kOk;
  const auto r308 = [](std::string range) { return Reply(308, {{"Range", std::move(range)}}); };
  struct Case {
    std::string name;
    std::string object;
    int64_t chunk;
    int64_t tries;
    std::vector<Step> script;
    Error want_err;
    std::vector<std::string> want_puts;
    std::vector<std::string> want_errors;  // error-level lines
  };
  // Each script starts with the answer to the POST. To trace the case that goes back: chunk 8-9 is
  // answered with "bytes=0-1", which gives offset 2, so the next PUT is 2-5; "bytes=0-7" then
  // leads to 8-9 again. Some scripts hold one answer more than should be used: after five 500s a
  // sixth PUT would meet the 200 and turn the wanted error into success.
  const std::vector<Case> cases = {
      {"exactly one chunk", "abcd", 4, 5, {Started(), Reply(200)}, kOk, {"bytes 0-3/4"}, {}},
      {"one byte over a chunk", "abcde", 4, 5, {Started(), r308("bytes=0-3"), Reply(201)}, kOk,
       {"bytes 0-3/5", "bytes 4-4/5"}, {}},
      {"308 without Range starts again from byte 0 and counts as a failure", "abcde", 4, 5,
       {Started(), r308("bytes=0-3"), Reply(308), r308("bytes=0-3"), Reply(200)}, kOk,
       {"bytes 0-3/5", "bytes 4-4/5", "bytes 0-3/5", "bytes 4-4/5"}, {}},
      {"308 without Range on the first chunk is no progress", "abcd", 4, 2, {Started(), Reply(308), Reply(308)},
       ErrTriedMaxTimes(), {"bytes 0-3/4", "bytes 0-3/4"}, {"error all attempts failed from=0 to=4 try=2"}},
      {"308 storing nothing past the chunk's start", "abcdef", 4, 5,
       {Started(), r308("bytes=0-3"), r308("bytes=0-3"), Reply(200)}, kOk,
       {"bytes 0-3/6", "bytes 4-5/6", "bytes 4-5/6"}, {}},
      {"308 going back resumes where the server says", "abcdefghij", 4, 5,
       {Started(), r308("bytes=0-3"), r308("bytes=0-7"), r308("bytes=0-1"), r308("bytes=0-7"), Reply(200)}, kOk,
       {"bytes 0-3/10", "bytes 4-7/10", "bytes 8-9/10", "bytes 2-5/10", "bytes 8-9/10"}, {}},
      {"308 naming the whole object is no confirmation", "abcdef", 4, 5,
       {Started(), r308("bytes=0-3"), r308("bytes=0-5"), Reply(201)}, kOk,
       {"bytes 0-3/6", "bytes 4-5/6", "bytes 4-5/6"}, {}},
      {"308 naming the whole object, again and again", "abcd", 4, 2, {Started(), r308("bytes=0-3"), r308("bytes=0-3")},
       ErrTriedMaxTimes(), {"bytes 0-3/4", "bytes 0-3/4"}, {"error all attempts failed from=0 to=4 try=2"}},
      {"upper bound not a number", "abcd", 4, 5, {Started(), r308("bytes=0-x"), Reply(200)}, kOk,
       {"bytes 0-3/4", "bytes 0-3/4"},
       {"error parse upper boundary failed. trying again from=0 to=4 try=0 boundaries=[0][x]"}},
      {"empty upper bound is not a confirmation", "abcd", 4, 5, {Started(), r308("bytes=0-"), Reply(200)}, kOk,
       {"bytes 0-3/4", "bytes 0-3/4"},
       {"error parse upper boundary failed. trying again from=0 to=4 try=0 boundaries=[0][]"}},
      {"upper bound beyond the object", "abcd", 4, 5, {Started(), r308("bytes=0-4"), Reply(201)}, kOk,
       {"bytes 0-3/4", "bytes 0-3/4"},
       {"error parse upper boundary failed. trying again from=0 to=4 try=0 boundaries=[0][4]"}},
      {"Range without =", "abcd", 4, 5, {Started(), r308("bytes 0-3"), Reply(201)}, kOk,
       {"bytes 0-3/4", "bytes 0-3/4"},
       {"error parse upper boundary failed. trying again from=0 to=4 try=0"}},
      {"five 500s end the upload before a sixth attempt", "abcd", 4, 5,
       {Started(), Reply(500, {}, "e1"), Reply(500, {}, "e2"), Reply(500, {}, "e3"), Reply(500, {}, "e4"),
        Reply(500, {}, "e5"), Reply(200)},
       ErrTriedMaxTimes(), {"bytes 0-3/4", "bytes 0-3/4", "bytes 0-3/4", "bytes 0-3/4", "bytes 0-3/4"},
       {"error all attempts failed from=0 to=4 try=5"}},
      {"failures count across chunks", "abcdefgh", 4, 2,
       {Started(), Reply(503), r308("bytes=0-3"), Reply(503)}, ErrTriedMaxTimes(),
       {"bytes 0-3/8", "bytes 0-3/8", "bytes 4-7/8"}, {"error all attempts failed from=4 to=8 try=2"}},
      {"a failed send is retried", "abcd", 4, 5, {Started(), Fail(httplib::FailureKind::kNetwork), Reply(200)}, kOk,
       {"bytes 0-3/4", "bytes 0-3/4"}, {"error upload attempt failed from=0 to=4 try=0"}},
      {"no tries allowed", "abcd", 4, 0, {Started()}, ErrTriedMaxTimes(), {},
       {"error all attempts failed from=0 to=4 try=0"}},
      {"negative tries mean one", "abcd", 4, -3, {Started(), Reply(500), Reply(200)}, ErrTriedMaxTimes(),
       {"bytes 0-3/4"}, {"error all attempts failed from=0 to=4 try=1"}},
      {"start answered 403", "abcd", 4, 5, {Reply(403, {}, "denied")}, ErrInitiateUpload(), {},
       {"error failed to initiate upload status_code=403"}},
      {"start answered 200 without Location", "abcd", 4, 5, {Reply(200)}, ErrMissingSession(), {}, {}},
      {"start answered 201 with an empty Location", "abcd", 4, 5, {Reply(201, {{"Location", ""}})},
       ErrMissingSession(), {}, {}},
      {"start could not be sent", "abcd", 4, 5, {Fail(httplib::FailureKind::kNetwork)}, Error(), {},
       {"error failed to execute initiate upload request"}},
      {"start could not be made", "abcd", 4, 5, {Fail(httplib::FailureKind::kInvalidRequest)}, Error(), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Upload(c.object, c.chunk, c.tries, c.script);
    // The two cases whose start request fails have no fixed error to compare with, so they too
    // leave `want_err` empty and are told apart by the start of their name. Their error must be
    // the scripted one, passed on without added text.
    if (c.want_err) {
      EXPECT_TRUE(run.err.Is(c.want_err)) << run.err.Text();
    } else if (c.name.rfind("start could not", 0) == 0) {
      EXPECT_EQ(run.err.Text(), "POST \"http://storage.invalid/b/o\": scripted failure");
    } else {
      EXPECT_FALSE(run.err) << run.err.Text();
    }
    // Comparing the ranges in order checks both how often a chunk was sent and where the upload
    // went on after each answer.
    EXPECT_EQ(Puts(run), c.want_puts);
    std::vector<std::string> errors;
    for (const std::string& l : run.log.lines) {
      // `rfind` at position 0 is a prefix test. Info lines are left out here, so the cases need to
      // list only what went wrong.
      if (l.rfind("error", 0) == 0) errors.push_back(l);
    }
    EXPECT_EQ(errors, c.want_errors);
    // A wait is the failures so far in whole seconds (never fewer than
    // before) plus 0-999 whole ms.
    seconds last{1};
    for (size_t i = 0; i < run.waits.size(); ++i) {
      // The jitter stays below one second, so rounding down splits a wait into its two parts: 2.35
      // s gives 2 s for the failures and 350 ms of jitter.
      const seconds whole = std::chrono::floor<seconds>(run.waits[i]);
      EXPECT_GE(whole, last) << i;
      // The maximum keeps the bound at 1 or more for the cases with zero or negative tries.
      EXPECT_LE(whole.count(), std::max<int64_t>(c.tries, 1)) << i;
      EXPECT_EQ((run.waits[i] - whole) % milliseconds(1), nanoseconds(0)) << i;
      last = whole;
    }
    // Waits come only between attempts after a failure.
    EXPECT_LE(run.waits.size(), c.want_puts.size());
  }
}

TEST(UploadTest, WaitCountsMatchFailures) {
  // Four PUTs but three waits: the first goes out with no failure behind it, the others after 1, 2
  // and 2 failures.
  Outcome run = Upload("abcdefgh", 4, 5,
                   {Started(), Reply(500), Reply(500), Reply(308, {{"Range", "bytes=0-3"}}), Reply(200)});
  ASSERT_FALSE(run.err) << run.err.Text();
  // Two failures on the first chunk; the second chunk still waits 2 s.
  ASSERT_EQ(run.waits.size(), 3u);
  EXPECT_EQ(std::chrono::floor<seconds>(run.waits[0]), seconds(1));
  EXPECT_EQ(std::chrono::floor<seconds>(run.waits[1]), seconds(2));
  EXPECT_EQ(std::chrono::floor<seconds>(run.waits[2]), seconds(2));
}

TEST(UploadTest, LogsShowNoQueryAndOnlyPlainHeaders) {
  // 6 KiB more than the log keeps of a body, so that the cut can be seen.
  const std::string big(70 * 1024, 'q');
  // The start answer carries the marker in its "Location" and in two headers that must not be
  // logged. The two failures that follow, an answered 500 and a timeout, take different paths
  // through the logging code and together use up both tries.
  Outcome run = Upload("abcd", 4, 2,
                   {Reply(201, {{"Location", std::string(kUploadURL)},
                                {"Content-Type", "text/plain"},
                                {"Content-Length", "0"},
                                {"Date", "Mon, 14 Dec 2026 10:00:00 GMT"},
                                {"X-GUploader-UploadID", "SESSIONSECRET"},
                                {"Set-Cookie", "c=SESSIONSECRET"}}),
                    Reply(500, {}, big), Fail(httplib::FailureKind::kTimeout)});
  EXPECT_TRUE(run.err.Is(ErrTriedMaxTimes()));
  ASSERT_FALSE(run.log.events.empty());
  EXPECT_EQ(run.log.events[0].Find("headers") != nullptr, true);
  // Compares the raw text, which fixes the order of the names and shows "Location" ending before
  // its query.
  EXPECT_THAT(run.raw_log[0],
              ::testing::HasSubstr("\"headers\":{\"Content-Length\":[\"0\"],\"Content-Type\":[\"text/plain\"],"
                                   "\"Date\":[\"Mon, 14 Dec 2026 10:00:00 GMT\"],"
                                   "\"Location\":[\"http://storage.invalid/upload/7\"]}"));
  // Searches whole raw lines instead of chosen fields, so a leak through a field this test does
  // not know would be found too.
  for (const std::string& line : run.raw_log) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
  // The 500's body is logged up to 64 KiB.
  bool seen = false;
  for (const auto& e : run.log.events) {
    // Only answers to chunks have a "status" field; a refused start logs "status_code".
    if (const auto* s = e.Find("status"); s && s->AsInt64() == 500) {
      EXPECT_EQ(e.Find("body")->AsString(), big.substr(0, 64 * 1024));
      seen = true;
    }
  }
  // Without this the loop would pass even if no line for the 500 had been logged.
  EXPECT_TRUE(seen);

  // Here the marker is in the answer's body. Bodies are logged as they came, up to the limit, so
  // it stays there, while the signed URL on the same line loses its query.
  Outcome refused = Upload("abcd", 4, 2, {Reply(403, {}, "no SIGSECRET here")});
  for (const auto& e : refused.log.events) {
    if (const auto* u = e.Find("signed_url")) {
      EXPECT_EQ(u->AsString(), "http://storage.invalid/b/o");
    }
  }
  // A refused start ends the upload, so this is its only line. The count also shows that the loop
  // above had something to look at.
  ASSERT_EQ(refused.log.events.size(), 1u);
  EXPECT_EQ(refused.log.events[0].Find("body")->AsString(), "no SIGSECRET here");
}

TEST(UploadTest, JitterVariesBetweenUploads) {
  // Each upload seeds its own generator; two uploads are not forced into
  // one sequence of draws.
  std::set<int64_t> extras;
  // A draw has 1000 possible values, so eight independent ones would hardly ever all be equal; a
  // fixed seed would make them so each time.
  for (int i = 0; i < 8; ++i) {
    Outcome run = Upload("abcd", 4, 5, {Started(), Reply(500), Reply(200)});
    ASSERT_EQ(run.waits.size(), 1u);
    // After one failure the wait is 1 s plus the jitter, so taking off 1 s leaves the draw in
    // milliseconds: 1.417 s gives 417.
    extras.insert((run.waits[0] - seconds(1)) / milliseconds(1));
  }
  EXPECT_GT(extras.size(), 1u);
}

TEST(UploadTest, RealWaitEndsWithTheContext) {
  auto ctx = context::WithCancel(context::Background());
  const auto begin = context::Clock::now();
  // Cancels from a second thread while `SleepFor` is already waiting, the case that depends on its
  // waking up to look at the context.
  std::thread cancel([&] {
    std::this_thread::sleep_for(milliseconds(50));
    ctx->Cancel();
  });
  SleepFor(*ctx, seconds(30));
  // Joined before the function goes on: the thread uses `ctx` by reference, and destroying a
  // `std::thread` that is still joinable ends the process.
  cancel.join();
  // The bound lies far from both the 50 ms of the cancellation and the 30 s asked for, so a slow
  // machine still passes but a wait that ignores the context does not.
  EXPECT_LT(context::Clock::now() - begin, seconds(5));
  const auto short_begin = context::Clock::now();
  SleepFor(*context::Background(), milliseconds(30));
  // Without a cancellation the full span must pass, even though it is slept in slices of 20 and 10
  // ms.
  EXPECT_GE(context::Clock::now() - short_begin, milliseconds(30));
}

// Over the library's HTTP client on loopback: what reaches the wire, all
// of it over one connection.
TEST(UploadTest, WireRequestsOverTheHttpClient) {
  using testutil::HttpReply;
  using testutil::ServerAction;
  // Captured by reference because the server needs its handler before its port is known. The value
  // is read when the first request arrives, which is after the assignment below.
  int port = 0;
  // Atomic because the handler may run on a thread of the server.
  std::atomic<int> n{0};
  testutil::LoopbackServer server([&](const testutil::RecordedRequest&) {
    // Answers by order of arrival: the start gets the session, the first chunk a 308 that names
    // byte 3 as stored, and whatever follows a confirmation.
    switch (n++) {
      case 0:
        return ServerAction{ServerAction::kKeep,
                            HttpReply(201, "", fmt::format("Location: http://127.0.0.1:{}/upload/1?upload_id=s\r\n", port))};
      case 1:
        return ServerAction{ServerAction::kKeep, HttpReply(308, "", "Range: bytes=0-3\r\n")};
      default:
        return ServerAction{ServerAction::kKeep, HttpReply(200, "{}")};
    }
  });
  port = server.Port();
  auto client = std::make_shared<httplib::Client>(nullptr, milliseconds(2000));
  // Chunks of 4 bytes, so the five-byte object needs two PUTs.
  ResumableUploader up(client, 4, 5, [](const context::Context&, nanoseconds) {});
  const std::string object = "abcde";
  Error err = up.Upload(*context::Background(), object, server.URL("/b/o?sig=x"), Stat());
  ASSERT_FALSE(err) << err.Text();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Compares the complete head up to the blank line, so a header added on the way to the wire
  // would fail the test. The names keep their spelling, with the lower-case ones last.
  EXPECT_EQ(requests[0].head, "POST /b/o?sig=x HTTP/1.1\r\n" + host +
                                  "Content-Length: 0\r\n"
                                  "X-Goog-Meta-Compression: s2\r\n"
                                  "X-Goog-Meta-Type: native\r\n"
                                  "X-Goog-Resumable: start\r\n"
                                  "x-goog-meta-count: 3\r\n"
                                  "x-goog-meta-schema-hash: 14979300630753686009\r\n"
                                  "\r\n");
  EXPECT_EQ(requests[1].head, "PUT /upload/1?upload_id=s HTTP/1.1\r\n" + host +
                                  "Content-Length: 4\r\n"
                                  "Content-Range: bytes 0-3/5\r\n"
                                  "\r\n");
  EXPECT_EQ(requests[1].body, "abcd");
  // This request follows another on the same connection; the exact head shows that nothing of the
  // earlier one was carried over.
  EXPECT_EQ(requests[2].head, "PUT /upload/1?upload_id=s HTTP/1.1\r\n" + host +
                                  "Content-Length: 1\r\n"
                                  "Content-Range: bytes 4-4/5\r\n"
                                  "\r\n");
  EXPECT_EQ(requests[2].body, "e");
  // Three requests over one connection: the client reused it after the POST as well as between the
  // chunks.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(UploadFakeGCSTest, OnePutWithCapitalisedNamesAndOnly200Succeeds) {
  struct Case {
    Step reply;
    // Empty for success, as an error without content has an empty text.
    std::string want_err;
  };
  const std::string object = "whole object";
  for (const Case& c : {Case{Reply(200), ""}, Case{Reply(201), "status is: 201"}, Case{Reply(500), "status is: 500"},
                        Case{Fail(httplib::FailureKind::kNetwork),
                             "PUT \"http://storage.invalid/b/o\": scripted failure"}}) {
    auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{c.reply});
    // The chunk size is smaller than the 12-byte object, so a single PUT shows that chunking plays
    // no part here.
    ResumableUploader up(doer, 4, 5);
    Error err = up.UploadFakeGCS(*context::Background(), object, kSignedURL, Stat());
    EXPECT_EQ(err.Text(), c.want_err);
    auto sent = doer->Sent_();
    // Holds for the failing cases as well: neither a 500 nor a failed send is tried again,
    // although five tries are set.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].body.data(), object.data());
    EXPECT_EQ(sent[0].body.size(), object.size());
    EXPECT_TRUE(sent[0].keep_connection);
    // The whole set of headers is compared, so the spelling of the names counts; `Upload` sends
    // the count and the hash in lower case.
    EXPECT_EQ(sent[0].header, (httplib::Header{{"Content-Type", {"application/octet-stream"}},
                                              {"X-Goog-Meta-Compression", {"s2"}},
                                              {"X-Goog-Meta-Count", {"3"}},
                                              {"X-Goog-Meta-Schema-Hash", {"14979300630753686009"}},
                                              {"X-Goog-Meta-Type", {"native"}}}));
  }
}

TEST(NewResumableUploaderTest, RefusesUnusableSettings) {
  auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{});
  EXPECT_EQ(NewResumableUploader(doer, 0, 5).error().Text(), "upload chunk size must be at least 1, got 0");
  EXPECT_EQ(NewResumableUploader(doer, -8, 5).error().Text(), "upload chunk size must be at least 1, got -8");
  EXPECT_EQ(NewResumableUploader(nullptr, 8, 5).error().Text(), "upload client is missing");
  // Unlike a bad chunk size, a negative number of tries is not refused but becomes 1.
  auto ok = NewResumableUploader(doer, 8, -2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->MaxTries(), 1);
  EXPECT_EQ((*ok)->ChunkSize(), 8);
}

}  // namespace
}  // namespace quorb::libs::gcs
