// The four loopback servers that the source and the relay serve on, all on 127.0.0.1:
// started together, each failure naming its transport and port, and their URLs of the
// stream name the programs print.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "loopback/kmp_server.h"
#include "loopback/rtmp_server.h"
#include "loopback/web_server.h"
#include "tools/pacelens-source/source.h"
#include "utils/error.h"

namespace pacelens::source {

// How long players get to read the end of their stream when the source or the relay
// stops.
inline constexpr std::chrono::milliseconds kGoodbyeTime{300};

struct Servers {
  struct Handlers {
    loopback::RtmpServer::Handler rtmp;
    loopback::HttpHandler http;
    loopback::WsScript ws;
    loopback::KmpServerOptions kmp;
  };

  // Listens on every port of want (0: a free one).
  Error start(const Ports& want, Handlers handlers);
  // KMP first (it says goodbye to its players), then the others.
  void stop();
  // The ports in use.
  Ports ports() const;
  // The URL of live/stream on each.
  std::string rtmpUrl() const;
  std::string httpUrl() const;
  std::string wsUrl() const;
  std::string kmpUrl() const;

  std::unique_ptr<loopback::RtmpServer> rtmp;
  std::unique_ptr<loopback::HttpServer> http;
  std::unique_ptr<loopback::WsServer> ws;
  std::unique_ptr<loopback::KmpServer> kmp;
};

}  // namespace pacelens::source
