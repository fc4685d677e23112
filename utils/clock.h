// Monotonic time and timed waits: the system's steady clock, or in tests a clock that
// moves only when the test moves it, so that threads with periods and limits can be
// tested for their logic and not for the machine's speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace pacelens {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // As std::condition_variable::wait_until with a predicate, on this clock: lock is held
  // on entry and on return; waits until pred() holds or Now() reaches deadline and gives
  // pred(). Whoever makes pred() true notifies cv.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point deadline, const std::function<bool()>& pred) = 0;
};

// The wall clock (CLOCK_REALTIME) in microseconds since the Unix epoch. Only for times
// that two hosts compare, such as a probe frame's send time against its arrival:
// durations and deadlines use the steady clock.
uint64_t RealtimeMicros();

// std::chrono::steady_clock. Safe from any thread; lives as long as the process.
Clock& SteadyClock();

// A clock that stands still until Advance moves it. Threads waiting on it are counted,
// so a test can move the clock and then wait until every due wake-up has been handled.
class ManualClock final : public Clock {
 public:
  // Starts well after the zero point, as the steady clock does after boot.
  explicit ManualClock(time_point start = time_point(std::chrono::hours(1))) : now_(start) {}

  time_point Now() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& pred) override;

  void Advance(duration d);
  // Waits until exactly n threads wait on this clock for a point after Now(), that is,
  // until whatever fell due has been handled and its thread waits again (or ended).
  // Gives up after limit of real time (a hang guard) and then returns false.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  time_point now_;
  std::multimap<time_point, int> waiting_;  // one entry per thread in WaitUntil
};

}  // namespace pacelens
