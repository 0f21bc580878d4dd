/*
 * Performs one HTTP exchange per call on a fresh loopback socket: connect, send the whole request,
 * read until the peer closes, then split the answer. Nothing is shared between calls. Each failure
 * after the socket opens closes it before throwing.
 */
#include "testutil/rawhttp/rawhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace quorb::testutil::rawhttp {

RawAnswer RawHttp(int port, std::string_view method, std::string_view path, std::string_view body,
                  std::string_view extra_headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  // `extra_headers` is followed directly by Content-Length, so a non-empty value must end with its
  // own CRLF.
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "Connection: close\r\nContent-Type: application/json\r\n" + std::string(extra_headers) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  std::string_view rest = req;
  while (!rest.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("recv");
    }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  RawAnswer out;
  const size_t head_end = answer.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, the least length accepted;
  // atoi stops at the space.
  if (answer.size() < 12 || head_end == std::string::npos) throw std::runtime_error("bad answer");
  out.status = std::atoi(answer.c_str() + 9);
  out.body = answer.substr(head_end + 4);
  return out;
}

}  // namespace quorb::testutil::rawhttp
