// A socket stream whose blocking reads and writes wait the way the rest of the transports
// do (private to net/): with a deadline, an abort flag, and through fiber::Poll, so that
// on a watch's loop they park the fiber instead of the thread. Another thread ends a wait
// in progress by setting the flag and shutting the socket down, as TcpConn::Close does. The HTTP
// and WebSocket clients read their streams with these after the opening handshake; the handshake
// itself stays on the io_context (Base's asynchronous operations are untouched).
#pragma once

#include <poll.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "utils/fiber.h"

namespace pacelens::net::detail {

// Base: a tcp::socket or a beast::tcp_stream.
template <typename Base>
class Waiting : public Base {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Waiting(Base&& connected) : Base(std::move(connected)) {}

  // Reads and writes that have not completed by then fail with asio::error::timed_out;
  // time_point{}: no limit.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // Once *aborted is set, reads and writes fail with asio::error::operation_aborted.
  void setAbort(const std::atomic<bool>* aborted) { aborted_ = aborted; }

  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    // A read that took less than it could most likely emptied the socket: the next one
    // waits first, rather than pay for a call that would only say so.
    const bool waitFirst = drained_;
    const size_t n = wait(POLLIN, ec, waitFirst, [&] { return Base::read_some(buffers, ec); });
    drained_ = !ec && n < boost::asio::buffer_size(buffers);
    return n;
  }
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    return orThrow(read_some(buffers, ec), ec);
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return wait(POLLOUT, ec, false, [&] { return Base::write_some(buffers, ec); });
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    return orThrow(write_some(buffers, ec), ec);
  }

  boost::asio::ip::tcp::socket& sock() {
    if constexpr (std::is_same_v<Base, boost::asio::ip::tcp::socket>) {
      return *this;
    } else {
      return this->socket();
    }
  }

 private:
  // The throwing forms of the stream concepts.
  static size_t orThrow(size_t n, const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Tries op without blocking; when it would block, waits for events on the socket and
  // tries again.
  template <typename Op>
  size_t wait(short events, boost::system::error_code& ec, bool waitFirst, Op op) {
    if (!nonBlocking_) {
      // Affects only the synchronous calls: Asio's asynchronous ones stay as they are.
      sock().non_blocking(true, ec);
      if (ec) return 0;
      nonBlocking_ = true;
    }
    for (;;) {
      if (aborted_ != nullptr && aborted_->load(std::memory_order_acquire)) {
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
      if (!waitFirst) {
        const size_t n = op();
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
      }
      waitFirst = false;
      const int timeout = fiber::TimeoutUntil(deadline_);
      if (timeout == 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      pollfd p{sock().native_handle(), events, 0};
      if (fiber::Poll(&p, 1, timeout) < 0 && errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  Clock::time_point deadline_{};
  const std::atomic<bool>* aborted_ = nullptr;
  bool nonBlocking_ = false;
  bool drained_ = false;
};

// The end of the WebSocket closing handshake, as Beast ends a TCP socket but with the
// waiting reads above: read until the peer's end of the stream (bounded by the read
// deadline), then close.
template <typename Base>
void teardown(boost::beast::role_type role, Waiting<Base>& stream, boost::system::error_code& ec) {
  if (role == boost::beast::role_type::server) {
    stream.sock().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return;
  }
  char buf[2048];
  for (;;) {
    stream.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::eof) {
      ec = {};
      break;
    }
    if (ec) return;
  }
  stream.sock().close(ec);
}

template <typename Base, typename Handler>
void async_teardown(boost::beast::role_type role, Waiting<Base>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, static_cast<Base&>(stream), std::forward<Handler>(handler));
}

}  // namespace pacelens::net::detail
