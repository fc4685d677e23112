// A TCP relay on loopback that can hold what the server sends for a while, as a
// congested or stalled network path does: it takes clients on 127.0.0.1 (a free port),
// connects each to a target port on 127.0.0.1 and copies bytes both ways. While held,
// nothing is read from the server; what it sent waits in the socket buffers and reaches
// the client when the hold ends. It can also stand for a server at its connection limit:
// past the first `accept` clients, each is reset (RST) as soon as it is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

namespace pacelens::test {

class TcpRelay {
 public:
  // Listens at once; relays from a thread of its own until destroyed.
  explicit TcpRelay(uint16_t targetPort, size_t accept = std::numeric_limits<size_t>::max());
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // 0 when it could not listen.
  uint16_t port() const { return port_; }
  // Holds the server's bytes for d from now: to every client, or with every = 2 to every
  // other one (the 1st, 3rd, ... in the order taken).
  void holdFor(std::chrono::milliseconds d, size_t every = 1);
  // Ends a hold now.
  void release() { holdUntilNs_ = 0; }
  // Bytes passed from the server to the clients so far.
  uint64_t downstream() const { return downstream_.load(); }
  // Clients relayed, and clients reset, so far.
  size_t relayed() const { return relayed_.load(); }
  size_t reset() const { return reset_.load(); }

 private:
  void run();

  uint16_t targetPort_;
  size_t accept_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> holdUntilNs_{0};  // steady-clock nanoseconds
  std::atomic<size_t> holdEvery_{1};
  std::atomic<uint64_t> downstream_{0};
  std::atomic<size_t> relayed_{0};
  std::atomic<size_t> reset_{0};
  std::thread thread_;
};

}  // namespace pacelens::test
