// The stand-in gateway's own rules: loopback only, and script mode's
// answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "gateway.h"
#include "testutil/node_peer.h"
#include "testutil/scoped_env.h"

namespace quorb::host {
namespace {

using testutil::ScopedEnv;

// Good cases cover both ends of the port range, a URL without a path, and a query string that
// stays part of the path.
TEST(HostTest, OnlyHttpURLsOnLoopbackAreAccepted) {
  struct Case {
    const char* url;
    int port;
    const char* path;
  };
  const Case good[] = {
      {"http://127.0.0.1:8080/agent/query", 8080, "/agent/query"},
      {"http://127.0.0.1:1", 1, "/"},
      {"http://127.0.0.1:65535/a?b=c", 65535, "/a?b=c"},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.url);
    auto url = ParseLoopbackURL(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
  for (const char* bad : {"https://127.0.0.1:443/", "http://127.0.0.2:80/", "http://localhost:80/",
                          "http://127.0.0.1.example.com:80/", "http://127.0.0.1:0/", "http://127.0.0.1:65536/",
                          "http://127.0.0.1:80x/", "http://127.0.0.1:/", "http://127.0.0.1:80/a b",
                          "http://[::1]:80/", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLoopbackURL(bad));
  }
}

// The steps build on each other: every check sees the fields and variables left by the ones before
// it. The two variables start out on loopback so that the first check passes with no slot set.
TEST(HostTest, CreateIsRefusedUnlessEveryEndpointIsOnLoopback) {
  ScopedEnv service("QUORB_SERVICE_URL", "http://127.0.0.1:9/agent/query");
  ScopedEnv storage("QUORB_STORAGE_URL", "http://127.0.0.1:9/query");
  CreateOptions o;
  EXPECT_EQ(CheckLoopbackEndpoints(o), "");
  o.egress_url = "http://10.0.0.1/subgraph";
  EXPECT_EQ(CheckLoopbackEndpoints(o), "the subgraph URL is not an http URL on 127.0.0.1: \"http://10.0.0.1/subgraph\"");
  // A schema text makes the subgraph URL unused.
  o.schema = "type Query { a: Int }";
  EXPECT_EQ(CheckLoopbackEndpoints(o), "");
  // The slot wins over the environment, so this is refused although QUORB_SERVICE_URL still holds
  // a loopback address.
  o.service_url = "https://agent.example/agent/query";
  EXPECT_EQ(CheckLoopbackEndpoints(o),
            "the service URL is not an http URL on 127.0.0.1: \"https://agent.example/agent/query\"");
  // Clearing the slot makes QUORB_SERVICE_URL count again in the checks that follow.
  o.service_url.reset();
  {
    ScopedEnv empty("QUORB_SERVICE_URL", "");
    EXPECT_EQ(CheckLoopbackEndpoints(o), "the service URL is not an http URL on 127.0.0.1: \"\"");
  }
  // The service URL is back on loopback here; otherwise it would be reported first and hide the
  // storage message. An unset variable reads as empty text, hence the empty quotes.
  ScopedEnv unset("QUORB_STORAGE_URL", nullptr);
  EXPECT_EQ(CheckLoopbackEndpoints(o), "QUORB_STORAGE_URL is not an http URL on 127.0.0.1: \"\"");
}

// Runs the built program through the shell and compares its whole output. Six input lines give
// five answers, because the blank one is skipped.
TEST(HostTest, ScriptModeAnswersEachLine) {
  const testutil::TempDir temp_dir;
  const std::string& dir = temp_dir.Path();
  // Handle 77 was never created, so the request is answered by the library itself and not
  // forwarded. The last command has no id, and neither does its answer.
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/in.jsonl",
                                      "{\"id\":1,\"op\":\"create\",\"token\":\"t\",\"service_url\":\"http://example.com/\"}\n"
                                      "{\"id\":2,\"op\":\"request\",\"instance\":77,\"request\":\"{ a }\"}\n"
                                      "{\"id\":3,\"op\":\"setenv\",\"name\":\"PATH\",\"value\":\"x\"}\n"
                                      "\n"
                                      "[1]\n"
                                      "{\"op\":\"dispose\",\"handle\":77}\n"));
  // Script mode moves the library's own prints to standard error, which is dropped here, leaving
  // answer lines alone in the pipe.
  const std::string command = std::string(QUORB_HOST_PATH) + " --lib " + QUORB_LIB_PATH + " script < " + dir +
                              "/in.jsonl 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // Failed commands are reported in their answers and do not change the exit status.
  EXPECT_EQ(::pclose(pipe), 0);
  // The comparison also fixes the member order: id and op are written before the command runs, so
  // they precede its error.
  EXPECT_EQ(out,
            "{\"id\":1,\"op\":\"create\",\"error\":\"the service URL is not an http URL on 127.0.0.1: "
            "\\\"http://example.com/\\\"\"}\n"
            "{\"id\":2,\"op\":\"request\",\"handle\":0,\"forwarded\":false,"
            "\"out1\":\"{\\\"errors\\\":[{\\\"message\\\":\\\"instance handle not found\\\"}],\\\"status\\\":\\\"BLOCKED\\\"}\","
            "\"out2\":null,"
            "\"client\":\"{\\\"errors\\\":[{\\\"message\\\":\\\"instance handle not found\\\"}],\\\"status\\\":\\\"BLOCKED\\\"}\"}\n"
            "{\"id\":3,\"op\":\"setenv\",\"error\":\"setenv: only QUORB_* and LOG_* variables\"}\n"
            "{\"error\":\"a command is a JSON object\"}\n"
            "{\"op\":\"dispose\",\"ok\":true}\n");
}

}  // namespace
}  // namespace quorb::host
