// Running an io_context for one operation under a deadline (private to net/).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace pacelens::net::detail {

// Runs ioc until done is set or the deadline passes; false in the second case, with the
// operation still pending. The wait itself is bounded: no timer to arm and cancel for
// every read (each one a timerfd update).
inline bool RunUntil(boost::asio::io_context& ioc, std::chrono::steady_clock::time_point deadline,
                     const bool& done) {
  while (!done) {
    if (ioc.run_one_until(deadline) == 0) break;
  }
  return done;
}

}  // namespace pacelens::net::detail
