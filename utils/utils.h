// Small helpers shared by the transports and the report: human-readable byte sizes,
// MD5 hex digests, random identifiers, and a periodic callback with an owning handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "utils/clock.h"

namespace pacelens {

// 1536 -> "1.5K", 1048576 -> "1M", 0 -> "0B". Units are powers of 1024.
std::string ByteSize(uint64_t bytes);

// text with A-Z turned to a-z and every other byte kept (no locale: URL schemes, header
// names and unit letters are ASCII).
std::string ToLowerAscii(std::string_view text);

// 32 lower-case hex digits of the MD5 digest of text.
std::string MD5(std::string_view text);

// A uniformly distributed non-negative 63-bit number from the process-wide generator,
// seeded from the wall clock at start-up. Safe from any thread.
int64_t Int63();

// n random characters from "0123456789abcdefghijklmnopqrstuvwxyz".
std::string RandStringBytesMaskImpr(int64_t n);

// The handle of a periodic callback and of the thread that runs it. Sending a byte or
// closing it stops the callback (one more call may still run if a tick was already
// due). The handle owns the thread: destroying it, or assigning another timer to it,
// stops the callback and waits until its thread has ended, so the callback never runs
// after its owner is gone.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  // Stops the callback, as a send on the handle does. Never blocks.
  void Send(uint8_t value = 0);
  // Stops the callback, as closing the handle does. Never blocks.
  void Close();
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend Timer StartTimer(std::chrono::nanoseconds, std::function<void()>, Clock&);
  // Close, then wait for the thread (unless called from the callback itself, whose
  // thread then ends on its own right after it returns).
  void stopAndJoin();
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Calls callback on a thread of its own every period (first call one period after
// start) until the returned Timer is sent to, closed or destroyed. While the callback
// runs at most one tick waits; further ticks are dropped. The callback never overlaps
// itself. Periods are measured on clock (the steady clock unless a test gives its own).
Timer StartTimer(std::chrono::nanoseconds period, std::function<void()> callback,
                 Clock& clock = SteadyClock());

}  // namespace pacelens
