// Running a connection's io_context for one operation under a deadline (private to net/).
//
// Off a fiber the thread blocks in the io_context. On a fiber (a watch's loop) it must
// not: the io_context is only polled, and between polls the fiber waits in the loop on the
// connection's socket, its wake-up descriptor and the deadline. Each wait is also capped,
// so that what the socket does not show (the resolver's thread, a timer of the stream,
// a write waiting for room) is still seen within a quarter of a second.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "utils/fiber.h"

namespace pacelens::net::detail {

// What a fiber waits on between polls of a connection's io_context.
struct FiberWaitOn {
  std::function<int()> socketFd;  // the socket's descriptor, -1 while there is none
  short events = POLLIN;          // POLLOUT while connecting
  int wakeFd = -1;                // an eventfd written by an abort from another thread
};

// Polls ioc on a fiber until finished() or the deadline (time_point{}: none); false at the
// deadline.
template <typename Finished>
bool PollOnFiber(boost::asio::io_context& ioc, std::chrono::steady_clock::time_point deadline,
                 Finished finished, const FiberWaitOn& on) {
  using namespace std::chrono;
  constexpr int kCapMs = 250;
  int napMs = 1;         // waits without the socket: 1 ms, doubling to 16
  bool useless = false;  // the socket was ready but the io_context had nothing to do
  for (;;) {
    if (ioc.poll() > 0) {
      napMs = 1;
      useless = false;
      continue;
    }
    if (finished()) return true;
    int timeout = kCapMs;
    if (deadline != steady_clock::time_point{}) {
      const int left = fiber::TimeoutUntil(deadline);
      if (left == 0) return false;
      timeout = std::min(left, kCapMs);
    }
    pollfd fds[2];
    size_t n = 0;
    const int fd = on.socketFd ? on.socketFd() : -1;
    if (fd >= 0 && !useless) fds[n++] = {fd, on.events, 0};
    if (on.wakeFd >= 0) fds[n++] = {on.wakeFd, POLLIN, 0};
    if (fd < 0 || useless) {
      timeout = std::min(timeout, napMs);
      napMs = std::min(napMs * 2, 16);
    }
    const int ready = fiber::Poll(fds, n, timeout);
    useless = false;
    for (size_t i = 0; ready > 0 && i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == on.wakeFd) {
        uint64_t count;
        (void)!::read(on.wakeFd, &count, sizeof count);
      } else {
        useless = true;  // cleared at once if the poll above finds work
      }
    }
  }
}

// Runs ioc until done is set or the deadline passes; false in the second case, with the
// operation still pending. The wait itself is bounded: no timer to arm and cancel for
// every read (each one a timerfd update).
inline bool RunUntil(boost::asio::io_context& ioc, std::chrono::steady_clock::time_point deadline,
                     const bool& done, const FiberWaitOn& on = {}) {
  if (fiber::OnFiber())
    return PollOnFiber(
        ioc, deadline, [&] { return done; }, on);
  while (!done) {
    if (ioc.run_one_until(deadline) == 0) break;
  }
  return done;
}

// Runs ioc until it has no work left, as io_context::run does, or until the given time
// (time_point{}: no limit).
inline void RunAll(boost::asio::io_context& ioc, const FiberWaitOn& on = {},
                   std::chrono::steady_clock::time_point until = {}) {
  if (fiber::OnFiber()) {
    PollOnFiber(
        ioc, until, [&] { return ioc.stopped(); }, on);
  } else if (until == std::chrono::steady_clock::time_point{}) {
    ioc.run();
  } else {
    ioc.run_until(until);
  }
}

}  // namespace pacelens::net::detail
