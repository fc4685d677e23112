// A TCP relay on loopback for many clients at once, as an edge in front of a server
// would be: each client it takes (on 127.0.0.1, a free port) gets a connection of its own
// to the target port, and bytes are copied both ways. It can stand for a server at its
// connection limit, resetting (RST) every client past the first `accept`; and it can
// hold what the server sends to every other client for a while, as a stalled path does
// for half of the viewers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

namespace pacelens::test {

class FanRelay {
 public:
  // Listens at once; relays from a thread of its own until destroyed.
  explicit FanRelay(uint16_t targetPort, size_t accept = std::numeric_limits<size_t>::max());
  ~FanRelay();
  FanRelay(const FanRelay&) = delete;
  FanRelay& operator=(const FanRelay&) = delete;

  // 0 when it could not listen.
  uint16_t port() const { return port_; }
  // For d from now, nothing is read from the server for the 1st, 3rd, 5th ... client
  // (in the order taken); what it sends them waits in the socket buffers.
  void holdEveryOtherFor(std::chrono::milliseconds d);
  // Clients relayed, and clients reset, so far.
  size_t relayed() const { return relayed_.load(); }
  size_t reset() const { return reset_.load(); }

 private:
  void run();

  const uint16_t targetPort_;
  const size_t accept_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::chrono::steady_clock::rep> heldUntil_{0};  // steady-clock ticks
  std::atomic<size_t> relayed_{0};
  std::atomic<size_t> reset_{0};
  std::thread thread_;
};

}  // namespace pacelens::test
