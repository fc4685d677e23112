// The relay: one RTMP publisher per stream name, and what each one sends served, as it
// arrives, to players on the same four transports as the source (RTMP, HTTP-FLV,
// WebSocket-FLV, KMP) on 127.0.0.1. A stream is named by app and name: a publisher to
// rtmp://HOST/live/stream feeds rtmp://HOST/live/stream, http://HOST/live/stream.flv,
// ws://HOST/live/stream.flv and kmp://HOST/live/stream. A player of a name nobody
// publishes waits for its publisher (as behind nginx-rtmp); a publisher that leaves ends
// its players' streams as each transport ends a stream.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tools/pacelens-source/channel.h"
#include "tools/pacelens-source/source.h"
#include "utils/error.h"

namespace pacelens::source {

struct RelayOptions {
  Ports ports;  // 0: a free port
  std::string kmpDigestPrefix = "kmp01";
  size_t playerQueueLimit = kPlayerQueueLimit;
};

// The channel of a request: app and name from an RTMP URL's path, an HTTP or WebSocket
// target ("/live/stream.flv?k=v") or a KMP request URL, without query and ".flv".
std::string ChannelName(std::string_view pathOrUrl);

class Relay {
 public:
  // Listens on every port; the error names the transport and the port that failed.
  static std::pair<std::unique_ptr<Relay>, Error> Start(RelayOptions options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Ports ports() const;
  // Where to publish, and where to play, the stream "live/stream" (any name works).
  std::string rtmpUrl() const;
  std::string httpUrl() const;
  std::string wsUrl() const;
  std::string kmpUrl() const;
  // Players of the channel ("live/stream") now, waiting for its publisher or playing.
  size_t players(const std::string& name) const;
  // Ends every player's stream as its transport ends one, gives the players a moment to
  // read it, and closes the servers.
  void Stop();

  struct Impl;

 private:
  Relay() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pacelens::source
