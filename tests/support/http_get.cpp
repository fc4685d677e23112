/*
 * Sends one request over a fresh loopback socket and collects bytes until the server closes, the
 * time runs out or the size cap is passed. Only then is the text split into status and body, so
 * failures along the way leave the answer at status 0.
 */
#include "tests/support/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace pacelens::testing {

HttpAnswer HttpGet(uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Time left until one fixed end point, so a server that trickles bytes can't extend the wait. It
  // is kept at 0 or above because poll takes a negative timeout as no limit.
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(0, ms.count()));
  };
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET " + target +
                            " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE that would end the
    // test program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[16384];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, left()) == 1) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
        if (text.size() > (64u << 20)) break;  // no page a test reads is this big
      }
    }
  }
  ::close(fd);
  const size_t headersEnd = text.find("\r\n\r\n");
  // "HTTP/1.0 200" is 12 characters, with the status at offset 9. The length check keeps the
  // substr below in range.
  if (!text.starts_with("HTTP/1.") || text.size() < 12 || headersEnd == std::string::npos) {
    return answer;
  }
  answer.status = std::atoi(text.substr(9, 3).c_str());
  answer.body = text.substr(headersEnd + 4);
  return answer;
}

std::string PercentEncode(const std::string& text) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and bytes from 0x80 up
  // must print as two digits, such as %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace pacelens::testing
