// A loopback RTMP server for tests and local demos. It does the server side of the
// plain handshake itself, answers the peer's commands with the session's own serving
// side (rtmp::Rtmp::handleMessage), and sends media with the chunk writer. Each
// connection runs a handler on a thread of its own, so a test scripts what the server
// does byte by byte, and a real player (ffprobe) can play a file from it. A connection
// that ends leaves nothing behind: its thread is joined, its connection let go.
//
//   auto [server, err] = loopback::RtmpServer::Start([&](loopback::RtmpServerConn& c) {
//     if (c.serveUntilPlaying()) return;
//     c.sendFlv(flvBytes);
//   });
//   std::string url = server->url("live/stream");
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "loopback/web_server.h"
#include "loopback/workers.h"
#include "net/tcp_conn.h"
#include "protocol/flv/flv.h"
#include "protocol/rtmp/rtmp.h"

namespace pacelens::loopback {

// Server side of the plain handshake: C0+C1 in, S0+S1+S2 out (S1 zero-versioned so no
// digest is expected, S2 echoing C1), C2 in.
Error HandshakeServer(net::Conn& conn);

// The chunk stream a server sends a message type on: audio 4, video 6, script data 5.
inline int64_t ChunkStreamFor(uint8_t type) { return type == 8 ? 4 : type == 9 ? 6 : 5; }

class RtmpServerConn {
 public:
  RtmpServerConn(std::shared_ptr<net::Conn> conn);
  rtmp::Rtmp& session() { return *session_; }
  net::Conn& conn() { return *conn_; }

  // Reads the peer's messages and answers them with the serving side until the peer
  // plays or publishes (or fails).
  Error serveUntilPlaying();
  // One message through the chunk writer, at the session's outgoing chunk size.
  Error send(uint8_t type, uint32_t timestamp, std::span<const uint8_t> body, int64_t chunkID = 6,
             uint32_t streamID = 1);
  Error sendRaw(std::span<const uint8_t> bytes);
  // Every tag of a whole FLV stream in memory as one message, straight out of its
  // bytes; realtime paces them by their timestamps.
  Error sendFlv(std::span<const uint8_t> file, bool realtime = false);
  // One tag as one message on its chunk stream.
  Error sendTag(const flv::Tag& tag);
  // Ends the play as a server does (Stream EOF, "NetStream.Play.Stop"), then reads until
  // the player closes, at most `limit`: closing with its messages unread would reset the
  // connection and could cut off the end of what was sent.
  void finishPlay(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::shared_ptr<net::Conn> conn_;
  std::unique_ptr<rtmp::Rtmp> session_;
};

class RtmpServer {
 public:
  using Handler = std::function<void(RtmpServerConn&)>;

  // Listens on 127.0.0.1 on the port (0: a free port); with tls, every connection is
  // RTMP over TLS (rtmps) with that certificate.
  static std::pair<std::unique_ptr<RtmpServer>, Error> Start(Handler handler, uint16_t port = 0,
                                                             const TlsFiles* tls = nullptr);
  ~RtmpServer();

  uint16_t port() const { return listener_->port(); }
  // rtmp://127.0.0.1:PORT/PATH, or rtmps:// over TLS.
  std::string url(const std::string& path = "live/stream") const;
  // Connections whose handler has returned.
  int served() const { return served_.load(); }

 private:
  RtmpServer() = default;
  void acceptLoop();

  Handler handler_;
  std::optional<TlsFiles> tls_;
  std::unique_ptr<net::TcpListener> listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::shared_ptr<net::Conn>> conns_;  // those open, for the destructor to close
  Workers workers_;
  std::atomic<int> served_{0};
};

}  // namespace pacelens::loopback
