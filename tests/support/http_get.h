// A plain HTTP/1.0 GET to 127.0.0.1 for tests that read a page a server makes (a
// /metrics page, Prometheus's HTTP API): one request, the whole answer, bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pacelens::testing {

struct HttpAnswer {
  int status = 0;    // 0 when there was no answer (refused, timed out, not HTTP)
  std::string body;  // after the headers
};

// GETs target ("/metrics", "/api/v1/query?query=up") from 127.0.0.1:port. target is
// sent as given: the caller percent-encodes it.
HttpAnswer HttpGet(uint16_t port, const std::string& target,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));

// target with every byte outside the unreserved set percent-encoded, for a query value.
std::string PercentEncode(const std::string& text);

}  // namespace pacelens::testing
