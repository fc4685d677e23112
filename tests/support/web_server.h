// Loopback HTTP(S), WebSocket and CONNECT-proxy servers for tests, on 127.0.0.1 with a
// free port each. Replies are scripted byte for byte, so tests can show exactly what a
// client does with a chunked body, a redirect chain, a cut-off stream or a server that
// never answers. Each server serves any number of connections, one thread each, and
// stops (closing every open connection) when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pacelens::test {

// A CA and a server certificate (for "localhost" and 127.0.0.1 unless told otherwise),
// made with the openssl tool in dir. Clients trust the CA through SSL_CERT_FILE.
struct TlsFiles {
  std::string caCert;
  std::string serverCert;
  std::string serverKey;
};
TlsFiles MakeTestCertificates(const std::string& dir,
                              const std::string& subjectAltName = "DNS:localhost,IP:127.0.0.1");

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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

class HttpTestServer {
 public:
  // tls: serve https with these files; nullptr for plain http. port 0: a free port (a
  // port in use throws boost::system::system_error).
  explicit HttpTestServer(HttpHandler handler, const TlsFiles* tls = nullptr, uint16_t port = 0);
  ~HttpTestServer();
  uint16_t port() const;
  // Request targets in the order they arrived.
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
};

class WsTestServer {
 public:
  explicit WsTestServer(WsScript script, const TlsFiles* tls = nullptr, uint16_t port = 0);
  ~WsTestServer();
  uint16_t port() const;
  // Number of upgrade requests seen, and the last one's raw header block.
  int upgrades() const;
  std::string lastRequest() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy that only tunnels CONNECT requests.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  uint16_t port() const;
  // The authorities (host:port) asked for, in order.
  std::vector<std::string> authorities() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pacelens::test
