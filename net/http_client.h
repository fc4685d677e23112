// HTTP/1.1 GET with TLS for https: certificate and host-name verification against the
// system trust store (SSL_CERT_FILE honoured), SNI, redirects followed, no proxy. Time
// limits are the caller's: one for the request up to the response headers, one for
// each read of the body. The body is read incrementally: a live stream never ends.
// It runs over our own connections (net::Conn: TcpConn, TlsConn), so on a fiber every
// wait parks the fiber; Beast only parses the response.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "utils/error.h"
#include "utils/io.h"
#include "utils/phase.h"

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
  // The status's standard reason phrase ("Not Found"); the server's own for a status
  // without one.
  std::string Reason() const;
  // The body, decoded from chunked transfer coding where used. Ends with EOF; a body
  // cut short of its length or its last chunk ends with "unexpected EOF".
  ByteSource& Body();
  // Body reads that have not completed by then fail with an "i/o timeout" error of kind
  // kTimeout, and so do all later ones. time_point{} clears it.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Called before a body read goes to the network (and may wait there); bytes already
  // received are parsed without it.
  void SetWaitHook(WaitHook hook);
  // Closes the connection; later reads end with an error. Safe to call twice.
  void Close();
  // Ends a body read blocked in another thread, and every later one, with a kClosed
  // error, by closing the connection. Any thread; the owner still calls Close.
  void Interrupt();

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpGetOptions {
  // Bounds everything up to the final response's headers, redirects included;
  // time_point{} for no bound.
  std::chrono::steady_clock::time_point deadline{};
  // Told of kResolve, kConnect, kTls (https) and kHandshake (the response headers) as
  // each completes; a redirect repeats them.
  PhaseHook onPhase;
  // Told, as each request starts, of a way to abort it from any thread (it closes the
  // connection: the request fails at once, or, while connecting or in the TLS
  // handshake, as that step ends), and of nullptr before that stops being safe to call:
  // an owner that may need to end HttpGet early keeps it.
  std::function<void(std::function<void()> abort)> onAbortable;
};

// GETs url and returns the final response, whatever its status. Errors read like
// `Get "URL": reason`; a passed deadline gives `Get "URL": ...: i/o timeout` (kTimeout).
Error HttpGet(const std::string& url, std::unique_ptr<HttpResponse>& resp,
              const HttpGetOptions& options = {});

}  // namespace pacelens::net
