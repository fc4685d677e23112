// The threads of a server's connections, one each, joined as they finish: a server that
// serves clients for days keeps a thread only for each connection still open, not for
// every one it ever had (an exited thread that nobody joins keeps its stack).
//
//   Workers workers;
//   workers.Start([conn] { serve(*conn); });
//   ...
//   workers.JoinAll();  // once nothing starts any more, and the connections are closed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace pacelens::loopback {

class Workers {
 public:
  Workers() = default;
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs work on a thread of its own.
  void Start(std::function<void()> work);
  // Threads still running their work.
  size_t Running() const;
  // Waits until no thread runs its work, or the time is up.
  bool WaitIdle(std::chrono::milliseconds limit) const;
  // Waits for every thread to end and joins it; call it once no Start can come.
  void JoinAll();

 private:
  // Called by each thread as its work ends: it leaves the running list for the slot of
  // the last one finished, and joins the thread it finds there, which has nothing left to
  // do but return. So at most one finished thread is unjoined at any time, and nothing
  // needs to poll for them.
  void finished(std::list<std::thread>::iterator self);

  mutable std::mutex mu_;
  mutable std::condition_variable allDone_;
  std::list<std::thread> running_;
  std::thread lastFinished_;
};

}  // namespace pacelens::loopback
