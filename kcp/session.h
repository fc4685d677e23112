// KCP sessions over UDP: the engine of kcp/kcp.h with a socket, a clock and a thread.
//
// Each datagram carries bare KCP segments (no encryption, no FEC), so the sessions talk
// to kcp-go configured without either. A session has its own activity: it receives,
// acknowledges and retransmits while the owner reads and writes, or does neither.
// Dialled sessions own their socket; one dialled on a fiber ticks on a timer of that
// fiber's loop, one dialled elsewhere on an I/O thread the process shares. Sessions
// accepted by a Listener share the listener's socket and thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kcp/kcp.h"
#include "utils/error.h"
#include "utils/io.h"

namespace pacelens::kcp {

// The largest datagram a session receives; longer ones are dropped (kcp-go's limit too).
inline constexpr size_t kMaxDatagram = 1500;

// The error of reads and writes on a closed session.
Error ErrClosedPipe();

class Session : public ByteSource, public ByteSink {
 public:
  struct Impl;
  explicit Session(std::shared_ptr<Impl> impl);
  // Closes the session.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits until bytes have arrived in order and returns what is there (at most
  // buf.size()). Fails once the session is closed or its socket failed (buffered bytes
  // are handed out first in the second case). In message mode a message larger than buf
  // is refused with "io: short buffer" and stays queued.
  IoResult Read(std::span<uint8_t> buf) override;
  // A Read still waiting at this point fails with "i/o timeout" (kind kTimeout), as do
  // later ones that find nothing to hand out. time_point{} clears it.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Queues all of buf and returns, waiting first, without time limit, while the
  // segments waiting to be sent reach min(send window, peer's window). Fails once the
  // session is closed. Concurrent writes are serialised and never interleave.
  IoResult Write(std::span<const uint8_t> buf) override;
  // Sends what is queued once, best effort, and closes. Pending and later reads and
  // writes fail with ErrClosedPipe(). A second call does nothing.
  void Close();

  // Settings, as kcp-go names them. MTU at most kMaxDatagram; false if refused.
  bool SetMtu(int mtu);
  void SetStreamMode(bool on);
  // noDelay 0/1, update interval in ms, fast resend after that many skipped
  // acknowledgements (0 off), nc 1 turns congestion control off.
  void SetNoDelay(int noDelay, int interval, int resend, int nc);
  void SetWindowSize(int sndWnd, int rcvWnd);

  uint32_t conv() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  // Some segment went unacknowledged through as many transmissions as the dead-link
  // limit. Nothing is closed: the owner decides.
  bool Dead() const;
  // Segments queued or in flight.
  size_t WaitSnd() const;
  // A Write now would wait for the peer to acknowledge (the send window is full).
  bool WriteWouldWait() const;
  Stats stats() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials host:port over UDP (the name is resolved, IPv4 preferred) with a conversation
// id from the secure random source. The session starts with kcp-go's defaults; apply
// settings right after. The socket is connected, so an ICMP "port unreachable" from
// the peer's host fails the session's reads instead of going unnoticed.
Error Dial(std::string_view host, std::string_view port, std::unique_ptr<Session>& session);

// The serving side, as kcp-go's listener: sessions are keyed by the peer's address. A
// datagram of a header's length or more from a new address opens a session with its
// conv; from a known address, a datagram of another conv is dropped unless its sn is 0,
// which replaces the old session (a peer that restarted). For some seconds after a
// session closes, the datagrams its peer still sends (same address, same conv) are
// dropped too, instead of opening a session that would never hear a request.
class Listener {
 public:
  struct Impl;
  // Binds host:port ("0" for any free port).
  static Error Listen(std::string_view host, std::string_view port,
                      std::unique_ptr<Listener>& listener);
  explicit Listener(std::shared_ptr<Impl> impl);
  // Closes the listener and every session it opened.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next new session; fails once the listener is closed.
  Error Accept(std::unique_ptr<Session>& session);
  // As Accept, giving up after timeout with the error "i/o timeout".
  Error AcceptFor(std::chrono::milliseconds timeout, std::unique_ptr<Session>& session);
  void Close();

  std::string Addr() const;
  uint16_t Port() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pacelens::kcp
