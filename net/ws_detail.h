// Shared between the WebSocket client's translation units (private to net/): the
// connection as it stands after TCP (and proxy) set-up, and the two upgrade steps.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/run_until.h"
#include "net/ws_client.h"
#include "utils/fiber.h"

namespace pacelens::net::detail {

struct WsDialState {
  boost::asio::io_context ioc;
  std::optional<boost::beast::tcp_stream> tcp;  // connected, through the tunnel if any
  std::string host;                             // name or address, for SNI and certificate checks
  std::string hostHeader;  // Host of the upgrade request: host[:port] as in the URL
  std::string target;      // path and query
  std::chrono::steady_clock::time_point deadline;
  size_t maxMessageSize = kMaxMessageSize;
  PhaseHook onPhase;
  std::function<void(std::function<void()>)> onAbortable;
  // Abort: set by any thread; closeNext (on the io_context's thread, set by whoever owns
  // the stream in use) then closes the socket, which fails the operation in progress or
  // the next one.
  std::atomic<bool> aborted{false};
  std::function<void()> closeNext;
  // On a fiber: the socket in use (set by whoever owns it), whether it is connecting, and
  // the eventfd an abort writes to end the fiber's wait between polls of ioc.
  std::function<int()> socketFd;
  bool connecting = false;
  int wakeFd = fiber::OnFiber() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;

  FiberWaitOn fiberWait() { return {socketFd, short(connecting ? POLLOUT : POLLIN), wakeFd}; }

  // Any thread.
  void abort() {
    if (aborted.exchange(true)) return;
    boost::asio::post(ioc, [this] {
      if (closeNext) closeNext();
    });
    if (wakeFd >= 0) {
      const uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
  }
  // The owner's: abort stops being safe to call once this returns.
  void disarm() {
    if (!onAbortable) return;
    auto told = std::move(onAbortable);
    onAbortable = nullptr;
    told(nullptr);
  }

  ~WsDialState() {
    disarm();
    closeNext = nullptr;
    if (tcp) {
      boost::system::error_code ec;
      tcp->socket().close(ec);
      tcp->expires_never();
    }
    settle();
    socketFd = nullptr;
    if (wakeFd >= 0) ::close(wakeFd);
  }
  // Runs what is still queued (aborted operations) so that nothing outlives its stream.
  void settle() {
    ioc.restart();
    RunAll(ioc, fiberWait(), std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
};

// Runs the io_context until the pending operations finish; the tcp_stream's expiry
// turns a late one into beast::error::timeout.
void runAll(WsDialState& state);

// The upgrade over plain TCP, and over TLS. On success conn owns the state.
Error upgradePlain(std::unique_ptr<WsDialState> state, std::unique_ptr<WsConn>& conn);
Error upgradeTls(std::unique_ptr<WsDialState> state, std::unique_ptr<WsConn>& conn);

// The text of a failed read: a close frame, an abrupt end, an oversized message.
std::string readErrorText(const boost::system::error_code& ec, int closeCode,
                          const std::string& reason, size_t maxMessageSize);
// The error of a failed read: the text above, the kind, and the close code when the
// peer sent a close frame.
Error readError(const boost::system::error_code& ec, int closeCode, const std::string& reason,
                size_t maxMessageSize);
// The text of a failed opening handshake step.
std::string dialErrorText(const boost::system::error_code& ec);
// The same with its kind.
Error dialError(const boost::system::error_code& ec);

}  // namespace pacelens::net::detail
