// What the real-peer tests share: a working folder under the build tree with the test
// stream in it, ffmpeg publishing that stream in real time, and nginx with the RTMP
// module on a port of the test's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "loopback/web_server.h"
#include "tests/support/peer_process.h"

namespace pacelens::test {

struct InteropWork {
  std::string dir;      // BUILD/tests/interop/NAME, emptied
  std::string scripts;  // SOURCE/tests/interop, the start scripts
  std::string fixture;  // dir/fixture.flv (rtmp-make-fixture: a keyframe every second)
};

// Makes the folder and the fixture of fixtureSeconds; the error text, empty when done.
// Needs PACELENS_BUILD_DIR and PACELENS_SOURCE_DIR, as CTest sets them.
std::string MakeInteropWork(const std::string& name, int fixtureSeconds, InteropWork& out);

// ffmpeg publishing the fixture to url in real time, in the background, its log in
// dir/publish.log; with a progress file, telling there how far it has got.
PeerProcess PublishFixture(const InteropWork& work, const std::string& url,
                           const std::string& progress = "");

struct NginxRtmpOptions {
  // With tls, the stream module also terminates TLS on tlsPort in front of the RTMP port.
  const loopback::TlsFiles* tls = nullptr;
  uint16_t tlsPort = 0;
  // The worker's connections: players and publishers together.
  int connections = 64;
};

// nginx-rtmp on 127.0.0.1:port (rtmp-nginx-start, its files in dir/nginx), stopped by
// its pid when this goes, and gone by then.
class NginxRtmp {
 public:
  NginxRtmp(const InteropWork& work, uint16_t port, NginxRtmpOptions options = {});
  ~NginxRtmp();
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  // Why it did not start; empty when it did.
  const std::string& error() const { return error_; }
  // True once the statistics show a player (a client that does not publish) on the
  // stream of the given name.
  bool waitForPlayer(const std::string& stream, std::chrono::milliseconds limit) const;
  // http://127.0.0.1:statPort()/stat: the module's statistics.
  uint16_t statPort() const { return statPort_; }

 private:
  std::string dir_;
  std::string error_;
  uint16_t statPort_ = 0;
};

}  // namespace pacelens::test
