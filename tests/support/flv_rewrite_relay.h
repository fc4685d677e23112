// An HTTP-FLV relay on loopback that loses and retimes frames on the way, as a faulty
// edge would: it plays an upstream URL with our player (any transport) for each client
// and serves the tags over chunked HTTP-FLV, dropping every Nth inter frame of video and
// adding a fixed amount to every timestamp. It keeps the probe-mark counters of the
// frames it dropped, and every dropped frame's timestamp, so a test knows exactly which
// frames a player cannot have seen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pacelens::loopback {
class HttpServer;
}

namespace pacelens::test {

struct FlvRewrite {
  int dropEvery = 0;     // drop inter frames number N, 2N, ... (0: none)
  uint32_t shiftMs = 0;  // added to every tag's timestamp
};

class FlvRewriteRelay {
 public:
  FlvRewriteRelay(std::string upstream, FlvRewrite rewrite);
  // Ends the upstream plays, then the server.
  ~FlvRewriteRelay();
  FlvRewriteRelay(const FlvRewriteRelay&) = delete;
  FlvRewriteRelay& operator=(const FlvRewriteRelay&) = delete;

  // http://127.0.0.1:PORT/live/stream.flv (any path plays the upstream URL).
  std::string url() const;
  // The probe-mark counters of the frames dropped so far, in order.
  std::vector<uint64_t> dropped() const;
  // The timestamps (as the upstream gave them) of every frame dropped so far, marked or
  // not, in order.
  std::vector<uint32_t> droppedDts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<loopback::HttpServer> server_;
};

}  // namespace pacelens::test
