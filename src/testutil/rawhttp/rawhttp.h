// A blocking HTTP/1.1 exchange on 127.0.0.1 without libcurl, for the
// stand-ins' callers: the stand-in gateway forwarding to its upstream and
// the tests' admin calls to the devplane. It sends the request with
// "Connection: close" and reads to the end; chunked answers are not
// decoded (the stand-ins always send a length).
#ifndef QUORB_TESTUTIL_RAWHTTP_RAWHTTP_H_
#define QUORB_TESTUTIL_RAWHTTP_RAWHTTP_H_

#include <string>
#include <string_view>

namespace quorb::testutil::rawhttp {

struct RawAnswer {
  int status = 0;
  std::string body;
};

// Returns the status and the body; throws std::runtime_error on a
// transport failure or an answer that is not HTTP.
RawAnswer RawHttp(int port, std::string_view method, std::string_view path, std::string_view body,
                  std::string_view extra_headers = "");

}  // namespace quorb::testutil::rawhttp

#endif  // QUORB_TESTUTIL_RAWHTTP_RAWHTTP_H_
