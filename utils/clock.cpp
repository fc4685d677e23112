#include "utils/clock.h"

#include "utils/fiber.h"

namespace pacelens {

namespace {

class Steady final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& pred) override {
    return cv.wait_until(lock, deadline, pred);
  }
};

}  // namespace

uint64_t RealtimeMicros() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

Clock& SteadyClock() {
  static Steady clock;  // trivially destructible state: safe for threads ending at exit
  return clock;
}

Clock::time_point ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline, const std::function<bool()>& pred) {
  std::multimap<time_point, int>::iterator entry;
  {
    std::lock_guard lk(mu_);
    entry = waiting_.emplace(deadline, 0);
  }
  changed_.notify_all();
  // The caller's condition variable is notified by whoever changes pred(), but not by
  // Advance, which knows nothing of it: look at the clock again every millisecond. This
  // costs real time only while the test is moving the clock.
  while (!pred() && Now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
  {
    std::lock_guard lk(mu_);
    waiting_.erase(entry);
  }
  changed_.notify_all();
  return pred();
}

void ManualClock::Advance(duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  changed_.notify_all();
}

bool ManualClock::AwaitWaiters(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] {
    return waiting_.size() == n && (n == 0 || waiting_.begin()->first > now_);
  });
}

}  // namespace pacelens
