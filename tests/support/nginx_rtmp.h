// nginx with its RTMP module on 127.0.0.1, for the tests against it: started by
// tests/interop/rtmp-nginx-start in a folder of its own, stopped by the pid in its pid
// file when the object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "loopback/web_server.h"

namespace pacelens::test {

struct NginxRtmpOptions {
  // With tls, the stream module also terminates TLS on tlsPort in front of the RTMP port.
  const loopback::TlsFiles* tls = nullptr;
  uint16_t tlsPort = 0;
  // The worker's connections: players and publishers together.
  int connections = 64;
};

class NginxRtmp {
 public:
  // scripts: tests/interop; nginx's folder is work/nginx, cleared first.
  NginxRtmp(const std::string& scripts, const std::string& work, uint16_t port,
            NginxRtmpOptions options = {});
  ~NginxRtmp();
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  // Whether it listens, and if not why (the script's errors).
  bool ok = false;
  std::string why;
  // True once the statistics show a player (a client that does not publish) on the
  // stream of the given name.
  bool waitForPlayer(const std::string& stream, std::chrono::milliseconds limit) const;
  // http://127.0.0.1:statPort()/stat: the module's statistics.
  uint16_t statPort() const { return statPort_; }

 private:
  std::string dir_;
  uint16_t statPort_ = 0;
};

}  // namespace pacelens::test
