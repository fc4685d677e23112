// How a program with threads waits for Ctrl-C or a stop from its supervisor: SIGINT and
// SIGTERM are blocked before any thread starts (threads inherit the mask, so none of
// them takes the signal), and the main thread waits for them with sigwait.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace pacelens {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE (a peer that
// closes is an error on the write, not the end of the process). Returns the set to pass
// to sigwait.
inline sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// Runs run on a thread of its own (it inherits the blocked signals) while this thread
// waits for one of stopSignals: the first that comes is passed to onSignal, which should
// make run return soon. Returns once run has. The run's own end is looked for between
// waits of 0.1 s.
inline void RunUntilStopped(const sigset_t& stopSignals, const std::function<void()>& run,
                            const std::function<void(int signal)>& onSignal) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    run();
    done = true;
  });
  const timespec step{0, 100 * 1000 * 1000};
  while (!done) {
    const int received = sigtimedwait(&stopSignals, nullptr, &step);
    if (received == SIGINT || received == SIGTERM) {
      onSignal(received);
      break;
    }
  }
  runner.join();
}

}  // namespace pacelens
