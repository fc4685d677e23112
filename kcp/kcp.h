// The KCP engine: a reliable, ordered transport over datagrams, without any I/O.
//
// The engine never touches a socket or a clock. The owner feeds it received datagrams
// (Input), bytes to send (Send) and the current time in milliseconds (Update/Flush); it
// hands out datagrams through the output callback and received bytes through Recv.
// The wire format is the reference KCP protocol, interoperable with kcp-go.
//
// Memory is bounded by the windows: the receive side keeps at most rcvWnd segments out
// of order and rcvWnd segments ready for the reader, each no larger than the datagram it
// came in; nothing a peer sends grows anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "utils/error.h"

namespace pacelens::kcp {

// Segment header, 24 bytes, little-endian:
//
//   0       4     5     6       8       12      16      20      24
//   +-------+-----+-----+-------+-------+-------+-------+-------+----------+
//   | conv  | cmd | frg |  wnd  |  ts   |  sn   |  una  |  len  | data ... |
//   +-------+-----+-----+-------+-------+-------+-------+-------+----------+
inline constexpr size_t kHeaderSize = 24;

enum Command : uint8_t {
  kCmdPush = 81,  // data
  kCmdAck = 82,   // acknowledgement of one sn, echoing its ts
  kCmdWask = 83,  // window probe: "tell me your window"
  kCmdWins = 84,  // window announcement
};

struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
};

// Reads the header at the start of data (which must hold kHeaderSize bytes).
SegmentHeader DecodeHeader(std::span<const uint8_t> data);
// Writes the header into out (which must hold kHeaderSize bytes).
void EncodeHeader(const SegmentHeader& h, uint8_t* out);

// What Input made of a datagram. Segments before the first bad one are processed;
// parsing stops at it, as the peers do.
enum class InputStatus {
  kOk,
  kTooShort,        // less than one header
  kWrongConv,       // a segment of another conversation
  kBadLength,       // len runs past the end of the datagram
  kUnknownCommand,  // cmd is none of the four commands
  kBadSequence,     // una/sn/frg outside anything this end could have sent or accept
};
const char* InputStatusText(InputStatus s);

struct Stats {
  uint64_t segmentsSent = 0;
  uint64_t segmentsRetransmitted = 0;  // timeouts, fast and window-probe resends
  uint64_t fastRetransmits = 0;
  uint64_t datagramsOut = 0;
  uint64_t segmentsIn = 0;
  uint64_t duplicateSegments = 0;
  uint64_t droppedDatagrams = 0;  // Input did not accept all of it
};

class Kcp {
 public:
  // Receives each datagram to send; the span is valid only during the call.
  using Output = std::function<void(std::span<const uint8_t>)>;

  Kcp(uint32_t conv, Output output);

  // Settings, kcp-go's defaults until changed: MTU 1400, message mode, no-delay off,
  // interval 100 ms, no fast resend, congestion control on, windows 32/32.
  // Returns false (and changes nothing) for an MTU below 50 or above 65535.
  bool SetMtu(uint32_t mtu);
  // noDelay: 0 off, 1 on (30 ms minimum RTO, gentler backoff); interval: update period
  // in ms (10..5000); resend: fast resend after that many skipped acks (0 = never);
  // noCongestion: no congestion window, only the send and remote windows limit sending.
  void SetNoDelay(int noDelay, int interval, int resend, bool noCongestion);
  // Windows in segments; 0 keeps the current value. Segments received beyond a
  // smaller receive window are dropped and sent again by the peer.
  void SetWindowSize(uint32_t sndWnd, uint32_t rcvWnd);
  // Stream mode: bytes of consecutive Sends are packed into full segments and the
  // receiver sees a byte stream; frg is always 0.
  void SetStreamMode(bool on) { stream_ = on; }
  bool StreamMode() const { return stream_; }
  // Transmissions of one segment after which the link counts as dead (default 20).
  void SetDeadLink(uint32_t n) { deadLink_ = n; }

  // Queues bytes to send. In message mode a message may take at most 255 segments
  // and no more than the receive window allows; larger ones are refused. Empty input
  // queues nothing.
  Error Send(std::span<const uint8_t> data);

  // Copies received bytes into buf. Stream mode: as many as are ready and fit.
  // Message mode: one whole message, only when buf can hold it. Returns the count, 0
  // when nothing is ready (or, message mode, buf is too small: see PeekSize).
  size_t Recv(std::span<uint8_t> buf);
  // Size of the next message (message mode) or of the ready bytes of the first
  // segment (stream mode); 0 when nothing is ready.
  size_t PeekSize() const;
  // True when Recv would return something.
  bool Readable() const;

  // Takes one received datagram at time now (ms).
  InputStatus Input(std::span<const uint8_t> datagram, uint32_t now);

  // Flushes when the update interval has come; call at least as often as Check says.
  void Update(uint32_t now);
  // The time at which Update next has work to do (never later than now + interval).
  uint32_t Check(uint32_t now) const;
  // Sends pending acknowledgements, probes, new segments and due retransmissions.
  void Flush(uint32_t now);
  // Input freed send window while data waits, a fast retransmit is due, or the reader
  // reopened a closed receive window: a Flush now, rather than at the next tick, keeps
  // the pipe full.
  bool FlushWanted() const { return flushWanted_; }

  // Segments queued or in flight, not yet acknowledged.
  size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
  // Send capacity as the writer sees it: min(send window, peer's window).
  uint32_t SendLimit() const;
  // Received segments held: out of order plus ready for the reader (at most twice the
  // receive window).
  size_t ReceiveHeld() const;
  uint32_t RemoteWindow() const { return rmtWnd_; }
  uint32_t SendWindow() const { return sndWnd_; }
  uint32_t ReceiveWindow() const { return rcvWnd_; }
  uint32_t Mtu() const { return mtu_; }
  uint32_t Mss() const { return mss_; }
  uint32_t Interval() const { return interval_; }
  uint32_t Rto() const { return rxRto_; }
  uint32_t SmoothedRtt() const { return rxSrtt_; }
  uint32_t conv() const { return conv_; }
  // A segment was transmitted deadLink times without an acknowledgement.
  bool Dead() const { return dead_; }
  const Stats& stats() const { return stats_; }

 private:
  struct Segment {
    uint32_t sn = 0;
    uint32_t ts = 0;
    uint32_t resendTs = 0;
    uint32_t rto = 0;
    uint32_t fastAck = 0;
    uint32_t xmit = 0;
    uint8_t frg = 0;
    bool acked = false;
    std::vector<uint8_t> data;
  };

  std::vector<uint8_t> takeBuffer();
  void recycle(std::vector<uint8_t>& buf);
  void updateRtt(int32_t rtt);
  void ackUpTo(uint32_t una);
  void ackOne(uint32_t sn);
  void countFastAck(uint32_t maxSn, uint32_t ts);
  void acceptPush(const SegmentHeader& h, std::span<const uint8_t> data);
  void moveReady();
  void announceReopenedWindow();
  uint16_t unusedWindow() const;
  void emit(const SegmentHeader& h, std::span<const uint8_t> data);
  void flushOut();
  void emitAcks();

  uint32_t conv_;
  Output output_;

  uint32_t mtu_ = 1400;
  uint32_t mss_ = 1400 - kHeaderSize;
  bool stream_ = false;
  int noDelay_ = 0;
  uint32_t interval_ = 100;
  uint32_t fastResend_ = 0;
  bool noCongestion_ = false;
  uint32_t deadLink_ = 20;
  uint32_t rxMinRto_ = 100;

  uint32_t sndWnd_ = 32;
  uint32_t rcvWnd_ = 32;
  uint32_t rmtWnd_ = 32;
  uint32_t cwnd_ = 1;
  uint32_t ssthresh_ = 2;
  uint32_t incr_ = 0;

  uint32_t sndUna_ = 0;
  uint32_t sndNxt_ = 0;
  uint32_t rcvNxt_ = 0;

  int32_t rxSrtt_ = 0;
  int32_t rxRttVal_ = 0;
  uint32_t rxRto_ = 200;

  bool updated_ = false;
  uint32_t tsFlush_ = 0;
  uint32_t probeWait_ = 0;
  uint32_t tsProbe_ = 0;
  bool probeAsk_ = false;   // send WASK
  bool probeTell_ = false;  // send WINS
  bool dead_ = false;
  bool flushWanted_ = false;
  bool zeroWindowSent_ = false;  // the last segment sent advertised no room
  uint32_t now_ = 0;

  std::deque<Segment> sndQueue_;  // waiting for the window
  std::deque<Segment> sndBuf_;    // in flight: sn = sndUna_ + index
  // Out of order: slot sn % rcvWnd_ for sn in [rcvNxt_, rcvNxt_ + rcvWnd_).
  std::vector<Segment> rcvBuf_;
  std::vector<bool> rcvHave_;
  std::deque<Segment> rcvQueue_;  // in order, for the reader
  size_t rcvQueueOffset_ = 0;     // bytes of rcvQueue_.front() already read (stream mode)

  struct PendingAck {
    uint32_t sn;
    uint32_t ts;
  };
  std::vector<PendingAck> acks_;
  std::vector<uint8_t> out_;  // the datagram being built
  std::vector<std::vector<uint8_t>> pool_;
  Stats stats_;
};

}  // namespace pacelens::kcp
