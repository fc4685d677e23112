// A UDP relay on loopback that loses, duplicates, reorders and delays datagrams, driven
// by a fixed seed so a failing run can be repeated. It relays between the first address
// that sends to it (the client) and a target port on 127.0.0.1, with the same faults in
// both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "utils/error.h"

namespace pacelens::test {

struct LossyRelayOptions {
  double loss = 0;        // chance that a datagram is dropped
  double duplicate = 0;   // chance that it is delivered twice
  double reorder = 0;     // chance that it is held back behind later ones
  uint32_t delayMs = 0;   // added to every datagram
  uint32_t jitterMs = 0;  // a further 0..jitterMs, drawn per datagram
  uint32_t seed = 1;
};

struct LossyRelayCounts {
  uint64_t received = 0;
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

class LossyRelay {
 public:
  LossyRelay(uint16_t targetPort, LossyRelayOptions options);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // Binds 127.0.0.1 on a free port and starts relaying.
  Error Start();
  void Stop();
  // The port clients send to.
  uint16_t port() const { return port_; }
  LossyRelayCounts counts() const;

 private:
  struct State;
  void run();

  uint16_t targetPort_;
  LossyRelayOptions options_;
  uint16_t port_ = 0;
  std::unique_ptr<State> state_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pacelens::test
