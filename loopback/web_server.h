// Loopback HTTP(S) and WebSocket servers, for the bundled stream source and the tests,
// on 127.0.0.1 (a free port unless told). Replies are scripted byte for byte, so tests
// can show exactly what a client does with a chunked body, a redirect chain, a cut-off
// stream or a server that never answers. Each server serves any number of connections, one thread
// each, and stops (closing every open connection) when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pacelens::loopback {

// The certificate chain and key an https/wss server presents (PEM files).
struct TlsFiles {
  std::string caCert;
  std::string serverCert;
  std::string serverKey;
};

// What the server writes back for one request: the raw bytes, in pieces written one
// after another with `pause` between them, then the connection is closed (or held
// open until the server stops).
struct HttpReply {
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};
  bool holdOpen = false;
  // A live body: after the pieces, each piece it gives is written, until it gives false.
  std::function<bool(std::string& piece)> more{};
};
using HttpHandler = std::function<HttpReply(const std::string& target)>;

// Helpers for replies: a full response with Content-Length, and a chunked one.
HttpReply Respond(int status, const std::string& body,
                  const std::vector<std::string>& extraHeaders = {});
HttpReply RespondChunked(const std::vector<std::string>& chunks);

class HttpServer {
 public:
  // tls: serve https with these files; nullptr for plain http. port 0: a free port (a
  // port in use throws boost::system::system_error).
  explicit HttpServer(HttpHandler handler, const TlsFiles* tls = nullptr, uint16_t port = 0);
  ~HttpServer();
  uint16_t port() const;
  // Request targets in the order they arrived, the last kKeptTargets of them (a server
  // that runs for days must not grow with every request).
  static constexpr size_t kKeptTargets = 1000;
  std::vector<std::string> targets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A WebSocket server: after the upgrade it sends `messages` (binary, or text when
// `text`), then ends as `end` says. With stallHandshake it reads the upgrade request
// and never answers.
struct WsScript {
  std::vector<std::string> messages;
  bool text = false;
  enum class End { kCloseFrame, kAbrupt, kHold } end = End::kCloseFrame;
  bool stallHandshake = false;
  // A live stream: when set, each connection then sends the messages of a fresh source
  // from this, until the source gives false.
  using MessageSource = std::function<bool(std::string& message)>;
  std::function<MessageSource()> stream{};
  // As stream, given the upgrade request's target ("/live/stream.flv?k=v"): a server of
  // many streams picks one by it. Takes precedence over stream.
  std::function<MessageSource(const std::string& target)> streamFor{};
};

class WsServer {
 public:
  explicit WsServer(WsScript script, const TlsFiles* tls = nullptr, uint16_t port = 0);
  ~WsServer();
  uint16_t port() const;
  // Number of upgrade requests seen, and the last one's raw header block.
  int upgrades() const;
  std::string lastRequest() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pacelens::loopback
