// A TCP client connection with a read deadline, behind small interfaces so protocol
// code never sees Asio and tests can hand sessions an in-memory stream instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "utils/io.h"
#include "utils/phase.h"

namespace pacelens::net {

// A byte stream that can be read and written, with a read deadline: what a session
// needs from its connection.
class Conn : public ByteSource, public ByteSink {
 public:
  using Clock = std::chrono::steady_clock;

  // Every read that has not completed by this point fails with a time-out error
  // (text ending in "i/o timeout"). Clock::time_point{} clears the deadline.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  // Ends the connection: blocked and later reads and writes fail. Safe to call from any
  // thread and more than once.
  virtual void Close() = 0;
  // "host:port" of the peer, empty when not known.
  virtual std::string RemoteAddr() const { return {}; }
  // The peer has closed or reset the connection, seen without reading it: a server that
  // waits for something to send asks this now and then. False when it cannot tell.
  virtual bool PeerGone() const { return false; }
};

// The same for a connected socket's descriptor: its peer's end of stream, a hang-up or
// an error is pending (data still unread does not count).
bool PeerGone(int fd);

struct DialOptions {
  // Bounds resolving and connecting together; Clock::time_point{} for no bound (the
  // kernel's own connect time-out then applies).
  Conn::Clock::time_point deadline{};
  // Told of Phase::kResolve and Phase::kConnect as each completes.
  PhaseHook onPhase;
};

// Resolves host, connects to host:port and gives the connection. The error texts
// follow the form "dial tcp HOST:PORT: connect: connection refused"; a passed deadline
// gives "dial tcp HOST:PORT: i/o timeout" (kind kTimeout).
std::pair<std::unique_ptr<Conn>, Error> DialTcp(const std::string& host, const std::string& port,
                                                const DialOptions& options = {});

// Looks host up, waiting at most until deadline (time_point{}: no bound), and gives one
// of its addresses as text, IPv4 preferred: "127.0.0.1", "::1". An address is taken as it
// is. Errors read "lookup HOST: no such host"; a passed deadline gives
// "lookup HOST: i/o timeout" (kind kTimeout).
Error LookupHost(const std::string& host, Conn::Clock::time_point deadline, std::string& address);

// A listening TCP socket, for the loopback servers of tests and tools.
class TcpListener {
 public:
  // Listens on an IPv4 address; port 0 takes a free one (see port()).
  static std::pair<std::unique_ptr<TcpListener>, Error> Listen(const std::string& host,
                                                               uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection; fails once Close has been called.
  std::pair<std::unique_ptr<Conn>, Error> Accept();
  uint16_t port() const { return port_; }
  // Stops listening and wakes a blocked Accept. Any thread.
  void Close();

 private:
  TcpListener() = default;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace pacelens::net
