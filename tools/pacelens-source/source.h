// The fan-out of one Stream onto the four transports: an RTMP server, an HTTP-FLV
// server, a WebSocket-FLV server and a KMP server, all on 127.0.0.1. Every player gets
// the stream from its start, paced in real time unless fast, and the end of the stream
// as its transport says it (RTMP Stream EOF and NetStream.Play.Stop, the last HTTP
// chunk, a WebSocket close frame, a KMP end frame). Any app and stream name plays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/pacelens-source/stream.h"
#include "utils/error.h"

namespace pacelens::source {

struct Ports {
  uint16_t rtmp = 1935;
  uint16_t http = 8935;
  uint16_t ws = 8936;
  uint16_t kmp = 6935;
};

struct SourceOptions {
  std::shared_ptr<const Stream> stream;
  Ports ports;  // 0: a free port
  bool fast = false;
  std::string kmpDigestPrefix = "kmp01";
};

class Source {
 public:
  // Listens on every port; the error names the transport and the port that failed.
  static std::pair<std::unique_ptr<Source>, Error> Start(SourceOptions options);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The ports in use (free ports resolved).
  Ports ports() const;
  // The URL a player uses on each transport.
  std::string rtmpUrl() const;
  std::string httpUrl() const;
  std::string wsUrl() const;
  std::string kmpUrl() const;
  // Ends every player's stream as at its end (RTMP Stream EOF and NetStream.Play.Stop,
  // the last HTTP chunk, a WebSocket close frame, a KMP end frame), gives the players a
  // moment to read it, and closes the servers.
  void Stop();

  struct Impl;

 private:
  Source() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pacelens::source
