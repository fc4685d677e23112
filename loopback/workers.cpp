#include "loopback/workers.h"

namespace pacelens::loopback {

Workers::~Workers() { JoinAll(); }

void Workers::Start(std::function<void()> work) {
  std::lock_guard lk(mu_);
  auto self = running_.emplace(running_.end());
  // The thread's finished() takes mu_, so it waits until its handle is in place.
  *self = std::thread([this, self, work = std::move(work)]() mutable {
    work();
    work = nullptr;  // what the work holds goes now, not when the thread is joined
    finished(self);
  });
}

void Workers::finished(std::list<std::thread>::iterator self) {
  std::thread previous;
  {
    std::lock_guard lk(mu_);
    previous = std::move(lastFinished_);
    lastFinished_ = std::move(*self);
    running_.erase(self);
    if (running_.empty()) allDone_.notify_all();
  }
  if (previous.joinable()) previous.join();
}

size_t Workers::Running() const {
  std::lock_guard lk(mu_);
  return running_.size();
}

bool Workers::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return allDone_.wait_for(lk, limit, [&] { return running_.empty(); });
}

void Workers::JoinAll() {
  std::thread last;
  {
    std::unique_lock lk(mu_);
    allDone_.wait(lk, [&] { return running_.empty(); });
    last = std::move(lastFinished_);
  }
  // Each finished thread joined the one before it, so the last one stands for them all.
  if (last.joinable()) last.join();
}

}  // namespace pacelens::loopback
