/*
 * Checks the HTTP client by sending requests to loopback servers and comparing both sides: the
 * answer or failure the caller gets, and the bytes and connections the server saw. A test gives
 * LoopbackServer a handler that picks the action for a request, builds a Client with a time-out,
 * and passes a context and a Request to Do. The result holds either an answer or an error, so
 * has_value is settled before either is looked into. Connection counts prove that something was
 * not sent, not followed or not shared, which is why tables that compare them per case build a new
 * server and client for each case.
 */
#include "libs/httplib/httplib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <thread>

#include "testutil/loopback_server.h"

namespace quorb::libs::httplib {
namespace {

using std::chrono::milliseconds;
using testutil::HttpReply;
using testutil::LoopbackServer;
using testutil::RecordedRequest;
using testutil::ServerAction;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Short enough to keep the time-out cases quick. Those cases accept 250 ms as the least time
// taken, so lowering this below 250 breaks them.
constexpr milliseconds kShort{300};

// Leaves the method unset; the tests rely on such a request going out as POST and on failure texts
// that begin with "Post". The default body is two bytes, hence "Content-Length: 2" where a head is
// compared.
Request Post(std::string url, std::string_view body = "{}") {
  Request r;
  r.url = std::move(url);
  r.body = body;
  return r;
}

TEST(ClientTest, SendsExactlyTheGivenHeadersWithLengthAndNoExpect) {
  LoopbackServer server([](const auto&) { return ServerAction{ServerAction::kReply, HttpReply(201, "ok")}; });
  // The lower-case "authorization" must go out as "Authorization" and join the request's own value
  // instead of replacing it: "Bearer own" first, then "Bearer t".
  auto transport = NewCustomHeadersTransport({{"authorization", "Bearer t"}, {"Quorb-Client-Version", "v"}});
  Client client(transport, kShort);
  const std::string body(2048, 'x');  // big enough for a 100-continue wait
  Request r = Post(server.URL("/q"), body);
  r.header["Authorization"].push_back("Bearer own");
  r.header["Content-Type"].push_back("application/json; charset=utf-8");
  // Asks for the "Connection: close" line expected below; a request without it sends no Connection
  // line, as the heads in the later tests show.
  r.close = true;
  auto got = client.Do(*context::Background(), r);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->status_line, "HTTP/1.1 201 Status");
  EXPECT_EQ(got->body, "ok");
  EXPECT_EQ(base::HeaderGet(got->header, "content-type"), "application/json");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compares the whole head, so a header added on the way, such as Expect, Accept or User-Agent,
  // fails the test, and so does a change in order.
  EXPECT_EQ(requests[0].head,
            "POST /q HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"
            "Authorization: Bearer own\r\n"
            "Authorization: Bearer t\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Quorb-Client-Version: v\r\n"
            "Connection: close\r\n"
            "Content-Length: 2048\r\n"
            "\r\n");
  // Guards against a head that promises 2048 bytes followed by a body that is cut or changed.
  EXPECT_EQ(requests[0].body, std::string(2048, 'x'));
}

// Names go out as written; a given "Content-Length" is the only one; no
// "Content-Type" is made up for a POST or PUT without one.
TEST(ClientTest, UploadRequestsCarryOnlyTheirOwnHeaders) {
  LoopbackServer server([](const auto&) { return ServerAction{ServerAction::kReply, HttpReply(200, "")}; });
  Client client(nullptr, kShort);
  struct Case {
    std::string method;
    std::string body;
    std::string want_head;  // after the Host line
  };
  // Here the length comes from the request and stands among its headers, while a length the client
  // adds itself comes last, after any Connection line. The empty POST still has to announce a
  // length of 0.
  const std::vector<Case> cases = {
      {"POST", "",
       "Content-Length: 0\r\n"
       "X-Goog-Resumable: start\r\n"
       "x-goog-meta-count: 3\r\n"
       "\r\n"},
      {"PUT", std::string(4096, 'b'),
       "Content-Length: 4096\r\n"
       "X-Goog-Resumable: start\r\n"
       "x-goog-meta-count: 3\r\n"
       "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Request r;
    r.method = c.method;
    r.url = server.URL("/u");
    r.body = c.body;
    r.header["Content-Length"].push_back(std::to_string(c.body.size()));
    r.header["X-Goog-Resumable"].push_back("start");
    // Deliberately lower case: with no custom transport, the name must reach the server without
    // being turned into "X-Goog-Meta-Count".
    r.header["x-goog-meta-count"].push_back("3");
    auto got = client.Do(*context::Background(), r);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
  }
  // The calls ran one after another, so the recorded requests stand in the order of the cases and
  // can be compared by index.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].head, cases[i].method + " /u HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                    "\r\n" + cases[i].want_head);
    EXPECT_EQ(requests[i].body, cases[i].body);
  }
}

// Only exchanges that keep their connection share one, and each request
// on a shared connection carries its own headers only. A connection the
// server closed after its answer is not used again.
TEST(ClientTest, KeptConnectionsAreSharedOnlyByExchangesThatKeepThem) {
  // The two flags are set independently, so a case can ask for both at once and show which one
  // decides.
  struct Send {
    bool keep;
    bool close;
  };
  struct Case {
    std::string name;
    ServerAction::Kind server;
    std::vector<Send> sends;
    int want_connections;
  };
  // In the third case requests 0 and 2 share a connection and request 1 has its own, which makes
  // 2. In the fourth, obeying keep alone would give 1; a close that counts forces a second
  // connection. In the last, the client wants to keep all three, but the server hangs up after
  // each answer, which makes 3.
  const std::vector<Case> cases = {
      {"all kept", ServerAction::kKeep, {{true, false}, {true, false}, {true, false}}, 1},
      {"none kept", ServerAction::kKeep, {{false, false}, {false, false}, {false, false}}, 3},
      {"one not kept between kept ones", ServerAction::kKeep, {{true, false}, {false, false}, {true, false}}, 2},
      {"close wins over keep", ServerAction::kKeep, {{true, false}, {true, true}, {true, false}}, 2},
      {"server closes after each answer", ServerAction::kReply, {{true, false}, {true, false}, {true, false}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case starts the connection count at zero, and the new client below brings
    // no kept connection from the case before.
    LoopbackServer server([&](const auto&) { return ServerAction{c.server, HttpReply(200, "ok")}; });
    Client client(nullptr, milliseconds(2000));
    std::vector<std::string> want_heads;
    for (size_t i = 0; i < c.sends.size(); ++i) {
      const std::string n = std::to_string(i);
      Request r = Post(server.URL("/r" + n), "{}");
      r.keep_connection = c.sends[i].keep;
      r.close = c.sends[i].close;
      // The header's name differs per request, so one left over from an earlier exchange on the
      // same connection would show up in a later head.
      r.header["X-Only-" + n].push_back(n);
      auto got = client.Do(*context::Background(), r);
      ASSERT_TRUE(got.has_value()) << i << ": " << got.error().Text();
      EXPECT_EQ(got->body, "ok");
      // Built inside the loop because the path, the extra header and the Connection line depend on
      // i. Keeping or not keeping a connection leaves no trace in the head; only close does.
      want_heads.push_back("POST /r" + n + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                           "\r\nX-Only-" + n + ": " + n + "\r\n" + (c.sends[i].close ? "Connection: close\r\n" : "") +
                           "Content-Length: 2\r\n\r\n");
    }
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.sends.size());
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].head, want_heads[i]) << i;
    // The heads look the same whether or not a connection was reused, so this count is what tells
    // the cases apart.
    EXPECT_EQ(server.Connections(), c.want_connections);
  }
}

TEST(ClientTest, RedirectsAreAnswersAndAreNotFollowed) {
  // Declared before the redirecting server, whose handler uses it to build the Location header and
  // which must therefore be destroyed first.
  LoopbackServer other([](const auto&) { return ServerAction{ServerAction::kReply, HttpReply(200, "{}")}; });
  LoopbackServer server([&](const auto&) {
    return ServerAction{ServerAction::kReply,
                        HttpReply(307, "moved", "Location: " + other.URL("/steal") + "\r\n")};
  });
  // The transport puts this header on the requests it handles, so a followed redirect could carry
  // the credential to another server.
  Client client(NewCustomHeadersTransport({{"Authorization", "Bearer secret"}}), kShort);
  auto got = client.Do(*context::Background(), Post(server.URL("/q")));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 307);
  EXPECT_EQ(got->body, "moved");
  // A status of 307 alone would not show that the target was left alone; zero connections does.
  EXPECT_EQ(other.Connections(), 0);
}

// A body limit ends the exchange once passed; with keep_body_only_on_200 a
// body of any other status is read and dropped, so the limit does not apply.
TEST(ClientTest, BodyLimitAndDroppedErrorBodies) {
  // An empty want_kind means an answer is expected; want_body is looked at only then.
  struct Case {
    int status;
    size_t body_size;
    size_t max_body;
    bool only_200;
    std::optional<FailureKind> want_kind;
    size_t want_body;
  };
  // The limit is inclusive: 100 bytes pass a limit of 100 and 101 fail. A max_body of 0 means no
  // limit, since the last case still gets its 50 bytes. The 404 with 300000 bytes succeeds with an
  // empty body, although the same size fails with a 200.
  const Case cases[] = {
      {200, 100, 100, false, std::nullopt, 100},
      {200, 101, 100, false, FailureKind::kTooLarge, 0},
      {200, 300000, 1000, true, FailureKind::kTooLarge, 0},
      {404, 300000, 1000, true, std::nullopt, 0},
      {404, 50, 0, false, std::nullopt, 50},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const auto&) {
      return ServerAction{ServerAction::kReply, HttpReply(c.status, std::string(c.body_size, 'x'))};
    });
    // Not a timing test: a loaded machine may take longer than kShort to
    // move 300 KB through loopback.
    Client client(nullptr, std::chrono::seconds(10));
    Request request;
    request.method = "GET";
    request.url = server.URL("/doc?sig=secret");
    request.max_body = c.max_body;
    request.keep_body_only_on_200 = c.only_200;
    auto got = client.Do(*context::Background(), request);
    if (c.want_kind) {
      ASSERT_FALSE(got.has_value()) << c.body_size;
      EXPECT_EQ(KindOf(got.error()), c.want_kind);
      // The request's URL ends in "?sig=secret", but the expected text stops at "/doc": the query
      // must not appear in failure texts. The limit is named, not the size received.
      EXPECT_EQ(got.error().Text(), "Get \"" + server.URL("/doc") + "\": body larger than " +
                                        std::to_string(c.max_body) + " bytes");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body.size(), c.want_body);
    }
  }
}

// Bad URLs and header values must fail inside Do, before a connection is opened, and with the
// exact text a caller would log.
TEST(ClientTest, RequestsRefusedBeforeSending) {
  LoopbackServer server([](const auto&) { return ServerAction{ServerAction::kReply, HttpReply(200, "{}")}; });
  struct Case {
    std::string url;
    std::string header;
    std::string value;
    std::string want;
  };
  const std::string ok = server.URL("/q");
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x?sig=s", "", "", "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "", "", "Post \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"127.0.0.1:1/q", "", "", "Post \"127.0.0.1:1/q\": unsupported protocol scheme \"\""},
      {"", "", "", "Post \"\": unsupported protocol scheme \"\""},
      {ok, "Authorization", "Bearer a\r\nX-Evil: 1", "Post \"" + ok + "\": invalid header field value for \"Authorization\""},
      {ok, "X-A", std::string("a\0b", 3), "Post \"" + ok + "\": invalid header field value for \"X-A\""},
      {ok, "X-A", "a\nb", "Post \"" + ok + "\": invalid header field value for \"X-A\""},
  };
  Client client(nullptr, kShort);
  for (const Case& c : cases) {
    Request r = Post(c.url);
    // An empty header name marks a case that tests the URL alone.
    if (!c.header.empty()) r.header[c.header].push_back(c.value);
    auto got = client.Do(*context::Background(), r);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(KindOf(got.error()), FailureKind::kInvalidRequest);
  }
  // The header cases use this server's real address, so only the refusal itself keeps the count at
  // zero.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(ClientTest, UserInformationAndQueryNeverReachTheText) {
  EXPECT_EQ(RedactURL("https://user:pw@h.invalid:8/a/b?X-Goog-Signature=abc#frag"), "https://h.invalid:8/a/b");
  EXPECT_EQ(RedactURL("http://h.invalid/p@q?x"), "http://h.invalid/p@q");
  EXPECT_EQ(RedactURL("http://a@b@h.invalid"), "http://h.invalid");
  testutil::ClosedPort closed;
  Client client(nullptr, kShort);
  auto got = client.Do(*context::Background(),
                       Post("http://u:pw@127.0.0.1:" + std::to_string(closed.Port()) + "/q?X-Goog-Signature=sig"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("Post \"http://127.0.0.1:" + std::to_string(closed.Port()) + "/q\": "));
  // The match is case-sensitive and looks for the signature's value, "sig", not for the
  // parameter's name.
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("sig")));
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("pw")));
}

// What each misbehaving peer gives: the failure's kind, the text after the
// URL, and how long the call took. Failures that must come at once run
// under a long time-out, so that they cannot pass as time-outs.
TEST(ClientTest, TransportFailuresKeepTheirKind) {
  // For cases with a kind, text is matched as a substring, so an empty one matches anything. The
  // bounds min and max apply to answers as well as failures.
  struct Case {
    const char* name;
    ServerAction action;
    std::optional<FailureKind> kind;  // none: an answer
    const char* text;                 // part of the failure text
    milliseconds min, max;
  };
  // The short body promises 100 bytes and sends 2, hence "98 bytes remaining". The chunked reply
  // carries "{" and "}" in two one-byte chunks that must be joined to "{}". The lower bounds of
  // 250 and 90 ms sit a little under the 300 ms time-out and the 100 ms delay.
  const std::vector<Case> cases = {
      {"drop", {ServerAction::kClose, ""}, FailureKind::kNetwork, "Empty reply from server", milliseconds(0), milliseconds(4000)},
      {"reset", {ServerAction::kReset, ""}, FailureKind::kNetwork, "Recv failure", milliseconds(0), milliseconds(4000)},
      {"reset mid-body", {ServerAction::kReset, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"da"}, FailureKind::kNetwork, "", milliseconds(0), milliseconds(4000)},
      {"short body", {ServerAction::kReply, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}"}, FailureKind::kNetwork, "transfer closed with 98 bytes remaining", milliseconds(0), milliseconds(4000)},
      {"hang", {ServerAction::kHang, ""}, FailureKind::kTimeout, "Operation timed out after", milliseconds(250), milliseconds(3000)},
      {"hang mid-body", {ServerAction::kHang, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"}, FailureKind::kTimeout, "Operation timed out after", milliseconds(250), milliseconds(3000)},
      {"drip past the time-out: body", {ServerAction::kReply, HttpReply(200, std::string(200, ' ') + "{}"), milliseconds(100), 32}, FailureKind::kTimeout, "Operation timed out after", milliseconds(250), milliseconds(3000)},
      {"slow but in time", {ServerAction::kReply, HttpReply(200, "{}"), milliseconds(100)}, std::nullopt, "", milliseconds(90), milliseconds(4000)},
      {"chunked", {ServerAction::kReply, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"}, std::nullopt, "", milliseconds(0), milliseconds(4000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const auto&) { return c.action; });
    const bool times_out = c.kind == FailureKind::kTimeout;
    // The 5000 ms time-out lies above the 4000 ms upper bound of the cases that use it, so a call
    // that ran into it would fail the check on the time taken.
    Client client(nullptr, times_out ? kShort : milliseconds(5000));
    const auto start = context::Clock::now();
    auto got = client.Do(*context::Background(), Post(server.URL("/q")));
    const auto took = std::chrono::duration_cast<milliseconds>(context::Clock::now() - start);
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
    if (!c.kind) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->body, "{}");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(KindOf(got.error()), c.kind) << got.error().Text();
    EXPECT_THAT(got.error().Text(), StartsWith("Post \"" + server.URL("/q") + "\": "));
    EXPECT_THAT(got.error().Text(), HasSubstr(c.text));
    // The case name decides this expectation: the four failing cases with "body" in their names
    // break off after the head has arrived, the others before. Renaming a case can change what is
    // checked.
    const bool head = std::string_view(c.name).find("body") != std::string_view::npos;
    EXPECT_EQ(got.error().As<TransportError>()->HeadReceived(), head);
  }
}

TEST(ClientTest, RefusedConnectionIsANetworkFailure) {
  testutil::ClosedPort closed;
  Client client(nullptr, kShort);
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/q";
  auto got = client.Do(*context::Background(), Post(url));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNetworkError(got.error()));
  // Only the start is compared, up to "port ", so the rest of the message is free to vary.
  EXPECT_THAT(got.error().Text(), StartsWith("Post \"" + url + "\": Failed to connect to 127.0.0.1 port "));
}

TEST(ClientTest, ContextEndsTheExchange) {
  LoopbackServer server([](const auto&) { return ServerAction{ServerAction::kHang, ""}; });
  // Far longer than the delays below, so that an early end can only come from the context.
  Client client(nullptr, milliseconds(5000));
  // Cancelled while waiting.
  auto ctx = context::WithCancel(context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx->Cancel();
  });
  const auto start = context::Clock::now();
  auto got = client.Do(*ctx, Post(server.URL("/q")));
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "Post \"" + server.URL("/q") + "\": context canceled");
  EXPECT_EQ(KindOf(got.error()), FailureKind::kCanceled);
  EXPECT_TRUE(got.error().Is(context::Canceled()));
  EXPECT_LT(context::Clock::now() - start, milliseconds(2000));

  // A deadline shorter than the client's time-out.
  auto got2 = client.Do(*context::WithTimeout(context::Background(), milliseconds(150)), Post(server.URL("/q")));
  ASSERT_FALSE(got2.has_value());
  // The text must name the context's deadline and not the client's own time-out, which reads
  // "Operation timed out after".
  EXPECT_EQ(got2.error().Text(), "Post \"" + server.URL("/q") + "\": context deadline exceeded");

  // Already done: nothing is sent.
  const int before = server.Connections();
  auto done = context::WithCancel(context::Background());
  done->Cancel();
  EXPECT_FALSE(client.Do(*done, Post(server.URL("/q"))).has_value());
  // Compared with the count taken just before, because the two earlier calls may have opened
  // connections to the same server.
  EXPECT_EQ(server.Connections(), before);
}

// By default SIGPIPE ends the process, so a counting handler stands in for it during the test. The
// counter is static because a lambda used as a signal handler cannot capture, and the old handler
// is put back before the result is checked.
TEST(ClientTest, NoSigpipeReachesTheProcess) {
  // A peer that closes at once while a large body is still being written.
  static std::atomic<int> pipes{0};
  struct sigaction sa {};
  sa.sa_handler = [](int) { pipes++; };
  struct sigaction old {};
  sigaction(SIGPIPE, &sa, &old);
  LoopbackServer server([](const auto&) { return ServerAction{ServerAction::kReset, ""}; });
  Client client(nullptr, kShort);
  // 8 MiB, meant to be more than the socket takes at once, so that writing is still going on when
  // the reset arrives. Whether a write meets the closed socket depends on timing, hence five
  // tries.
  const std::string big(8 << 20, 'x');
  for (int i = 0; i < 5; ++i) {
    Request r = Post(server.URL("/q"));
    r.header["X-Big"].push_back("1");
    r.body = big;
    (void)client.Do(*context::Background(), r);
  }
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(pipes.load(), 0);
}

TEST(ClientTest, OneClientServesManyThreads) {
  // Echoes the body, so that a thread handed another thread's answer would notice.
  LoopbackServer server([](const RecordedRequest& r) { return ServerAction{ServerAction::kReply, HttpReply(200, r.body)}; });
  Client client(nullptr, milliseconds(5000));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. Together with i it
    // makes each body unique, such as "3:17".
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto got = client.Do(*context::Background(), Post(server.URL("/q"), body));
        if (got && got->body == body) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 20 requests. The threads only count their successes, and the check waits until
  // all have been joined.
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(server.Connections(), 160);  // no connection is reused
}

}  // namespace
}  // namespace quorb::libs::httplib
