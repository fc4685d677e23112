// HTTP/1.1 GET with TLS for https: certificate and host-name verification against the
// system trust store (SSL_CERT_FILE honoured), SNI, redirects followed, no proxy and no
// time limit. The body is read incrementally: a live stream never ends.
#pragma once

#include <memory>
#include <string>

#include "utils/error.h"
#include "utils/io.h"

namespace pacelens::net {

// Redirects followed before giving up; the next one is an error.
inline constexpr int kMaxRedirects = 10;

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int StatusCode() const;
  // The body, decoded from chunked transfer coding where used. Ends with EOF; a body
  // cut short of its length or its last chunk ends with "unexpected EOF".
  ByteSource& Body();
  // Closes the connection; later reads end with an error. Safe to call twice.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// GETs url and returns the final response, whatever its status. Errors read like
// `Get "URL": reason`.
Error HttpGet(const std::string& url, std::unique_ptr<HttpResponse>& resp);

}  // namespace pacelens::net
