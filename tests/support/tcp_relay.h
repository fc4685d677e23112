// A TCP relay on loopback that can hold what the server sends for a while, as a
// congested or stalled network path does: it takes one client on 127.0.0.1 (a free
// port), connects it to a target port on 127.0.0.1 and copies bytes both ways. While
// held, nothing is read from the server; what it sent waits in the socket buffers and
// reaches the client when the hold ends. With a delay, every byte the server sends reaches
// the client that long after it came, as over a long path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace pacelens::test {

class TcpRelay {
 public:
  // Listens at once; relays from a thread of its own until destroyed.
  explicit TcpRelay(uint16_t targetPort, std::chrono::milliseconds delay = {});
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // 0 when it could not listen.
  uint16_t port() const { return port_; }
  // Holds the server's bytes for d from now.
  void holdFor(std::chrono::milliseconds d);
  // Ends a hold now.
  void release() { holdUntilNs_ = 0; }
  // Bytes passed from the server to the client so far.
  uint64_t downstream() const { return downstream_.load(); }

 private:
  void run();

  uint16_t targetPort_;
  std::chrono::nanoseconds delay_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> holdUntilNs_{0};  // steady-clock nanoseconds
  std::atomic<uint64_t> downstream_{0};
  std::thread thread_;
};

}  // namespace pacelens::test
