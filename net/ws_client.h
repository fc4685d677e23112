// WebSocket client (RFC 6455) for ws and wss: proxy from the environment through an
// HTTP CONNECT tunnel, a time limit on the opening handshake, no subprotocol and no
// request headers beyond the protocol's own. Each data message, text or binary, is
// read whole (up to a bound) and handed out as a byte source; pings are answered, a
// close is answered with the same code. It runs over our own connections (net::Conn),
// so on a fiber every wait parks the fiber; Beast only builds and parses the upgrade.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "net/message_source.h"
#include "utils/error.h"
#include "utils/phase.h"

namespace pacelens::net {

// Limit on everything up to the end of the opening handshake: resolving, connecting,
// the proxy tunnel, TLS and the upgrade.
inline constexpr std::chrono::milliseconds kHandshakeTimeout = std::chrono::seconds(30);
// Largest data message accepted. An FLV tag with its trailer is at most 16 MiB + 15
// bytes; anything bigger is not ours to buffer and fails the connection.
inline constexpr size_t kMaxMessageSize = 17 * 1024 * 1024;

struct WsDialOptions {
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  size_t maxMessageSize = kMaxMessageSize;
  bool proxyFromEnvironment = true;
  // Told of kResolve, kConnect (to the proxy, when there is one), kTls (wss) and
  // kHandshake (the upgrade) as each completes.
  PhaseHook onPhase;
  // Told, as the dial starts, of a way to abort it from any thread (it closes the
  // connection: the dial fails at once, or, while connecting or in the TLS handshake, as
  // that step ends), and of nullptr before that stops being safe to call: an owner that
  // may need to end WsDial early keeps it.
  std::function<void(std::function<void()> abort)> onAbortable;
};

class WsConn : public MessageSource {
 public:
  // Closes the network connection without a close message. Safe to call twice.
  virtual void Close() = 0;
  // Ends a NextReader blocked in another thread, and every later one, with a kClosed
  // error, by closing the connection. Any thread; the owner still calls Close.
  virtual void Interrupt() = 0;
  // A NextReader that has no whole message by then fails with an "i/o timeout" error of
  // kind kTimeout, and so do all later ones. time_point{} clears it.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

Error WsDial(const std::string& url, std::unique_ptr<WsConn>& conn,
             const WsDialOptions& options = {});

}  // namespace pacelens::net
